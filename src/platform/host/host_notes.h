// What the host program says on standard error besides the console text: the system's reason
// when a file cannot be made, opened or read; the files of a directory that the program could not
// see; and, while a long file is read and standard error is a terminal, a progress line.
// Shared by the POSIX and the Windows host: each counts what it could not see in its own way and
// gives its own reasons, and the notes say it in the same words.
#ifndef TALLY_PLATFORM_HOST_NOTES_H
#define TALLY_PLATFORM_HOST_NOTES_H

#include <stdint.h>

#include <string>
#include <unordered_map>

#include "platform/platform.h"

namespace tally {

// The entries of a directory that are files but not seen as DOS files, by why they are not.
// Dot files are hidden on purpose and not counted; neither are directories and devices.
struct UnseenFiles {
  uint32_t long_names = 0;      // not valid 8.3 names: too long, spaces, other characters
  uint32_t dangling_links = 0;  // symbolic links that lead to nothing
  uint32_t case_variants = 0;   // another host name gives the same DOS name and is the file

  uint32_t total() const { return long_names + dangling_links + case_variants; }
};

// The one line that says how many files of `directory` (empty: the working directory) were not
// listed and why, ended by a line end; empty when there are none. With `checking`, it says they
// are in no list a check can read instead.
std::string unseen_files_message(const UnseenFiles& unseen, const std::string& directory,
                                 bool checking = false);

// A note the process writes last, after the run's other notes, when the run ends: a hint found
// before the run started. Empty: none.
void set_closing_note(const std::string& text);

// A monotonic clock in nanoseconds; the tests give one of their own.
using NanosecondClock = int64_t (*)();
int64_t monotonic_nanoseconds();

// A long file's progress: shown once a file has taken `kProgressAfter` and redrawn at most every
// `kProgressEvery`, as bytes done of its size and the rate, then erased when the file is closed.
// It is drawn where the cursor stands, so that on a terminal it stands after the entry's "CRC = "
// and leaves that text as it was. On a POSIX terminal the cursor's place is saved before it
// (ESC 7) and it is taken back by returning there (ESC 8) and clearing the rest of the line
// (ESC [ K): the "^C" a terminal echoes when Ctrl-C stops the run moves the cursor, and backspaces
// counted from where the text ended would leave its first characters on the screen. Windows
// consoles, and terminals whose TERM is "dumb", get backspaces.
constexpr int64_t kProgressAfter = 1'000'000'000;
constexpr int64_t kProgressEvery = 250'000'000;

// The text of the progress line: "12.0 of 128.0 MiB, 45.6 MiB/s".
std::string progress_text(FileSize done, FileSize size, int64_t elapsed_nanoseconds);

class HostNotes {
 public:
  // Notes go to `fd` (standard error: 2); progress lines only when `progress` (standard error is
  // a terminal).
  HostNotes(int fd, bool progress, NanosecondClock clock = monotonic_nanoseconds);

  // A file could not be made, opened or read: "tally: NAME: reason". Kept until the console's
  // next line end (`write_pending`), so that on a terminal it does not break into a line. `error`
  // is an errno value.
  void cannot(const std::string& name, int error);
  void cannot(const std::string& name, const char* reason);

  // Keeps `text` (whole lines) as a note to write with the others.
  void add(const std::string& text) { pending_ += text; }

  // True when notes are kept, waiting to be written.
  bool pending() const { return !pending_.empty(); }

  // Writes the notes kept so far.
  void write_pending();

  // A file opened for reading as `handle`, named `name` for the notes, `size` bytes long.
  void opened(Handle handle, const std::string& name, FileSize size);
  // A read of `handle` gave `result` bytes, or failed (negative `result`) with `error` (an errno
  // value; 0: the system gave no reason).
  void read(Handle handle, int64_t result, int error);
  // A read of `handle` failed for `reason`.
  void read_failed(Handle handle, const char* reason);
  // `handle` was closed: its progress line, if shown, is erased.
  void closed(Handle handle);
  // Erases every progress line shown, before other output goes to its line.
  void erase_progress();
  // The process ends: every progress line is erased and the notes kept are written.
  void ending();

 private:
  struct Reading {
    std::string name;
    FileSize size = 0;
    FileSize done = 0;
    int64_t started = 0;
    int64_t drawn = 0;     // when the progress line was last drawn
    size_t shown = 0;      // characters of it on the screen
  };

  void erase(Reading& reading);
  void put(const std::string& text) const;

  int fd_;
  bool progress_;
  bool escapes_;  // the progress line is taken back with escape sequences, not backspaces
  NanosecondClock clock_;
  std::string pending_;
  std::unordered_map<Handle, Reading> reading_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_NOTES_H
