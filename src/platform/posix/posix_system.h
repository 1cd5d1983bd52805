// The console, the break signals and the process end on a POSIX system.
#ifndef TALLY_PLATFORM_POSIX_POSIX_SYSTEM_H
#define TALLY_PLATFORM_POSIX_POSIX_SYSTEM_H

#include <signal.h>

#include "platform/host/host_system.h"

namespace tally {

class PosixSystem final : public HostSystem {
 public:
  // Console output goes to `console_fd`. Routes SIGINT, SIGTERM and SIGHUP to the break flag;
  // SIGPIPE and SIGXFSZ are ignored, so that they become failed writes. A standard descriptor that
  // is closed gets /dev/null, read-only.
  explicit PosixSystem(int console_fd);
  // Puts the signals back.
  ~PosixSystem() override;
  PosixSystem(const PosixSystem&) = delete;
  PosixSystem& operator=(const PosixSystem&) = delete;

  bool console_is_terminal() const override { return console_is_terminal_; }
  bool errors_are_terminal() const override { return errors_are_terminal_; }
  ConsoleWrite write_console(const char* data, size_t size, size_t& written,
                             SourceError& error) override;
  bool take_break() override;
  [[noreturn]] void exit(int status) override;

 private:
  int console_fd_;
  bool console_is_terminal_;
  bool errors_are_terminal_;
  struct sigaction saved_actions_[5];
};

// What an errno value means to the DOS view, with the system's words for it.
SourceError posix_error(int error);

}  // namespace tally

#endif  // TALLY_PLATFORM_POSIX_POSIX_SYSTEM_H
