// The host system's console, break signals and process end, behind a narrow interface, so that
// the DOS view above it is the same on every host.
#ifndef TALLY_PLATFORM_HOST_HOST_SYSTEM_H
#define TALLY_PLATFORM_HOST_HOST_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/host/file_source.h"

namespace tally {

// How a console write went.
enum class ConsoleWrite : uint8_t {
  kWritten,  // some bytes went out
  kAgain,    // nothing went out for now (interrupted, or the output would block): try again
  kGone,     // the reader went away (a closed pipe): no failure of the run, but nothing more goes
  kFailed,   // the output failed for good, for the reason given
};

class HostSystem {
 public:
  virtual ~HostSystem() = default;

  // True when standard output is a terminal (a console window), where the user watches.
  virtual bool console_is_terminal() const = 0;

  // True when standard error is a terminal, where a progress line may be drawn.
  virtual bool errors_are_terminal() const = 0;

  // Writes some of `size` bytes of `data` to standard output; `written` says how many. Waits while
  // the output cannot take them, unless a break comes meanwhile.
  virtual ConsoleWrite write_console(const char* data, size_t size, size_t& written,
                                     SourceError& error) = 0;

  // What stands between a directory and a name in the paths the user reads.
  virtual char separator() const { return '/'; }

  // True once, for each Ctrl-C, Ctrl-Break or end of the session that has come since the last call.
  virtual bool take_break() = 0;

  // Ends the process with `status` at once.
  [[noreturn]] virtual void exit(int status) = 0;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_HOST_SYSTEM_H
