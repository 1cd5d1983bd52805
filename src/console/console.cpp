// The console writer and the list echo.
#include "console/console.h"

namespace tally {

bool echo_on(const RunState& state) { return state.echo_mode == 'F' && state.list_open; }

void put_char(Run& run, char c) {
  // The top bit is cleared before the echo, so the list receives the same seven-bit byte the
  // display shows.
  c = static_cast<char>(c & 0x7F);
  if (echo_on(run.state)) echo_to_list(run, static_cast<uint8_t>(c));
  run.platform.display_char(c);
}

void put_text(Run& run, const char* text) {
  for (; *text != '\0'; ++text) put_char(run, *text);
}

void put_crlf(Run& run) {
  put_char(run, '\r');
  put_char(run, '\n');
}

namespace {
// Takes 0 to 15 only: 11 gives 'A' + 1, which is 'B'.
char hex_digit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10)); }
}  // namespace

void put_hex_byte(Run& run, uint8_t b) {
  put_char(run, hex_digit(b >> 4));
  put_char(run, hex_digit(b & 0x0F));
}

void put_count(Run& run, uint32_t n) {
  // Ten digits fit the largest uint32_t, 4294967295; the do-while makes a zero count print "0".
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) put_char(run, digits[--count]);
}

void put_direct(Run& run, const char* text) { run.platform.display_string(text); }

void echo_to_list(Run& run, uint8_t b) {
  WriteResult result = run.platform.write(run.state.list_handle, b);
  if (result.ok) return;
  // The byte is lost: the list must never replace the user's old one.
  run.state.list_damaged = true;
  switch (result.error) {
    // Failure messages go through put_direct rather than put_char, so reporting a failed echo
    // never writes to the list again.
    case kErrorDiskFull:
      put_direct(run, "\r\nDisk full: TALYLIST$");
      break;
    case kErrorTransferArea:
      put_direct(run, "\r\nDisk transfer area too small: TALYLIST$");
      break;
    default:
      put_direct(run, "\r\nWrite error: TALYLIST$");
      break;
  }
  put_direct(run, "\t\t\r\n$");
}

}  // namespace tally
