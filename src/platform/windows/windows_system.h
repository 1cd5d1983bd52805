// The console, Ctrl-C and Ctrl-Break, and the process end on Windows; and the system's reasons
// for its errors, in the words the POSIX host gives for the same failures.
#ifndef TALLY_PLATFORM_WINDOWS_WINDOWS_SYSTEM_H
#define TALLY_PLATFORM_WINDOWS_WINDOWS_SYSTEM_H

#include <windows.h>

#include <string>

#include "platform/host/host_system.h"

namespace tally {

class WindowsSystem final : public HostSystem {
 public:
  // Ctrl-C, Ctrl-Break and the console's close go to the break flag.
  WindowsSystem();
  ~WindowsSystem() override;
  WindowsSystem(const WindowsSystem&) = delete;
  WindowsSystem& operator=(const WindowsSystem&) = delete;

  bool console_is_terminal() const override { return console_is_terminal_; }
  bool errors_are_terminal() const override { return errors_are_terminal_; }
  ConsoleWrite write_console(const char* data, size_t size, size_t& written,
                             SourceError& error) override;
  char separator() const override { return '\\'; }
  bool take_break() override;
  [[noreturn]] void exit(int status) override;

 private:
  HANDLE console_;
  bool console_is_terminal_;
  bool errors_are_terminal_;
};

// What a Windows error means to the DOS view, with the system's words for it.
SourceError windows_error(DWORD error);

// `text` (UTF-8) as UTF-16, and back. Invalid sequences become replacement characters.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace tally

#endif  // TALLY_PLATFORM_WINDOWS_WINDOWS_SYSTEM_H
