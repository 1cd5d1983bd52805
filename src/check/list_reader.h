// Finding the list file of a check run and reading it line by line.
#ifndef TALLY_CHECK_LIST_READER_H
#define TALLY_CHECK_LIST_READER_H

#include <stdint.h>

#include "run/run_state.h"

namespace tally {

constexpr uint8_t kEndOfList = 0x1A;

// Looks for a list file matching `pattern` (any extension) in the current directory and opens it
// for reading. Shows the search outcome. Success zeroes the tallies.
bool open_list_file(Run& run, const NameField& pattern);

// The next byte of the list file, or 0x1A once it is exhausted.
uint8_t next_list_byte(Run& run);

// The next non-empty line, NUL-terminated in `run.line`, 1 to 80 characters. At the end of the
// list: ends the run through the normal ending when a listed file was compared; otherwise shows
// "*No CRC Files found*" and returns false.
bool read_list_line(Run& run);

}  // namespace tally

#endif  // TALLY_CHECK_LIST_READER_H
