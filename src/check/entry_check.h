// Checking the entries of a list, line by line: parsing each line in the standard or the catalogue
// layout, and verifying the file each good line names.
#ifndef TALLY_CHECK_ENTRY_CHECK_H
#define TALLY_CHECK_ENTRY_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "run/run_state.h"

namespace tally {

// A read position in the current line. Each field reader moves it past what it accepts and
// reports whether it accepted anything.
struct LineScan {
  const char* line;
  size_t position;
};

bool match_literal(LineScan& scan, const char* text);
bool read_name_field(LineScan& scan);  // the 12 characters "NAME    .EXT"
bool skip_blanks(LineScan& scan);      // one or more spaces or TABs
bool read_digit(LineScan& scan);
bool read_hex_byte(LineScan& scan, uint8_t& value);
// Two hexadecimal bytes separated by exactly one space, into `listed_high` and `listed_low`.
// A wrong separator shows "Not a space between CRC values".
bool read_crc_pair(Run& run, LineScan& scan);

// The check loops over lists found as TALYLIST.* or TALYFILE.*, and as -CATALOG.*. Never return.
[[noreturn]] void standard_loop(Run& run);
[[noreturn]] void catalogue_loop(Run& run);

// Verifies the listed file whose 12-character name field starts at `position` of the line.
void check_entry(Run& run, size_t position);

// Shows the current line as stored and counts it as failed.
void report_parse_failure(Run& run);

}  // namespace tally

#endif  // TALLY_CHECK_ENTRY_CHECK_H
