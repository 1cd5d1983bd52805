// The console writer and the list echo. Every character the program shows passes through here:
// the writer shows it and, while the echo is on, first copies it into the temporary list. Direct
// messages are only shown.
#ifndef TALLY_CONSOLE_CONSOLE_H
#define TALLY_CONSOLE_CONSOLE_H

#include <stdint.h>

#include "run/run_state.h"

namespace tally {

// Shows one character with its top bit cleared, echoing it first while the echo is on.
void put_char(Run& run, char c);

// put_char of each character of a NUL-terminated text.
void put_text(Run& run, const char* text);

// CR, then LF.
void put_crlf(Run& run);

// A byte as two upper-case hexadecimal digits, high half first.
void put_hex_byte(Run& run, uint8_t b);

// A count in decimal, without leading zeros.
void put_count(Run& run, uint32_t n);

// Shows a fixed message, ended by '$' (not shown), never echoed.
void put_direct(Run& run, const char* text);

// Writes one byte into the temporary list, nothing shown. A failed write is reported on the
// console and marks the list damaged; the byte is lost.
void echo_to_list(Run& run, uint8_t b);

// True while characters shown are also written into the temporary list.
bool echo_on(const RunState& state);

}  // namespace tally

#endif  // TALLY_CONSOLE_CONSOLE_H
