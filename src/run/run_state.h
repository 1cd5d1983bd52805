// The run-wide state record and the fixed buffers of one run. Run control owns it; every part of
// the logic reads or updates it. Nothing here lives on the heap.
#ifndef TALLY_RUN_RUN_STATE_H
#define TALLY_RUN_RUN_STATE_H

#include <stddef.h>
#include <stdint.h>

#include "file_buffer.h"  // kFileBufferSize, from the platform's include directory
#include "platform/platform.h"

namespace tally {

constexpr size_t kListBufferSize = 512;    // four 128-byte record slots
constexpr size_t kLineLength = 80;         // characters of one list line, without its NUL

// A 16-bit file CRC.
using FileCrc = uint16_t;

// The four counts of a check run. They do not wrap.
struct Tally {
  uint32_t matched = 0;
  uint32_t mismatched = 0;
  uint32_t parse_failed = 0;
  uint32_t not_found = 0;
};

// The state of the resumable directory search.
struct SearchState {
  SearchRecord current{};   // the pattern before a fresh search, then drive + found name
  FileSpec pattern{};       // the pattern saved at the fresh search
  FileSpec last_found{};    // the pattern's drive and the name returned last
  SearchResult result{};    // what the last successful find returned
};

// The list file being read by a check run, 128-byte records at a time.
struct ListReader {
  RecordFile file{};
  uint8_t buffer[kListBufferSize];
  size_t position = kListBufferSize;  // both at the end: empty, refill on the next request
  size_t end_mark = kListBufferSize;
};

struct RunState {
  char echo_mode = 0;          // echo into the temporary list while this is 'F'
  Handle list_handle = -1;     // the temporary list of a list-making run
  bool list_open = false;      // set only once its creation succeeded, cleared once closed
  bool list_creating = false;  // its create is under way and has not returned yet
  bool list_closing = false;   // its close is under way and has not returned yet
  bool list_unsettled = false; // it exists and is not known complete: an abort deletes it
  bool list_damaged = false;   // a write of it failed: it must not be put in place
  bool first_search = true;
  bool no_comparison_yet = true;
  bool summary_wanted = false;
  bool unverified = false;     // a listed file was found but could not be opened or read
  bool list_left_aside = false; // the complete new list could not be put in place
  bool ending = false;         // an ending has begun; breaks are ignored from here on
  bool aborted = false;        // the ending is the abort ending
  Tally tally;
  SearchState search;
  FileCrc last_crc = 0;
  uint8_t listed_high = 0;
  uint8_t listed_low = 0;
};

// One run: the platform it runs on, its state and its buffers. It is also the run's break handler.
struct Run final : BreakHandler {
  explicit Run(Platform& p) : platform(p) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Ctrl-C or Ctrl-Break: the abort ending, unless an ending is already under way.
  void on_break() override;

  Platform& platform;
  RunState state;
  ListReader list;
  char line[kLineLength + 1] = {};
  uint8_t file_buffer[kFileBufferSize];
};

}  // namespace tally

#endif  // TALLY_RUN_RUN_STATE_H
