// The console, Ctrl-C and Ctrl-Break, and the process end on Windows.
#include "platform/windows/windows_system.h"

#include <atomic>

namespace tally {
namespace {

// Set by the console control handler, which runs on a thread of its own; the services turn it
// into a call of the break handler on the program's thread.
std::atomic<bool> g_break_pending{false};
// The program's thread, whose blocked console write a break cancels.
HANDLE g_main_thread = nullptr;

BOOL WINAPI note_break(DWORD event) {
  g_break_pending = true;
  if (g_main_thread != nullptr) CancelSynchronousIo(g_main_thread);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // The console is closing or the session ends: the system ends the process once this
      // returns, so it waits for the program to end through its abort ending first.
      Sleep(4000);
      return TRUE;
  }
}

// The system's reason for `error`, in the words the POSIX host gives for the same failure, so
// that a note reads the same on both; the system's own text for the rest.
std::string reason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "the file is in use by another program";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return "Input/output error";
    default:
      break;
  }
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' ||
                   text[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "system error " + std::to_string(error);
  return std::string(text, n);
}

}  // namespace

SourceError windows_error(DWORD error) {
  SourceError result;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      result.kind = Failure::kGone;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      result.kind = Failure::kDenied;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      result.kind = Failure::kTooLong;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      result.kind = Failure::kExists;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      result.kind = Failure::kDiskFull;
      break;
    case ERROR_INVALID_HANDLE:
      result.kind = Failure::kBadHandle;
      break;
    default:
      result.kind = Failure::kOther;
      break;
  }
  result.reason = reason(error);
  return result;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string result(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                      nullptr, nullptr);
  return result;
}

WindowsSystem::WindowsSystem() : console_(GetStdHandle(STD_OUTPUT_HANDLE)) {
  DWORD mode;
  console_is_terminal_ = GetConsoleMode(console_, &mode) != 0;
  errors_are_terminal_ = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  g_break_pending = false;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(note_break, TRUE);
}

WindowsSystem::~WindowsSystem() { SetConsoleCtrlHandler(note_break, FALSE); }

ConsoleWrite WindowsSystem::write_console(const char* data, size_t size, size_t& written,
                                          SourceError& error) {
  written = 0;
  DWORD n = 0;
  BOOL ok = WriteFile(console_, data, static_cast<DWORD>(size), &n, nullptr);
  if (ok && n > 0) {
    written = n;
    return ConsoleWrite::kWritten;
  }
  const DWORD code = ok ? ERROR_WRITE_FAULT : GetLastError();
  // A break cancelled a blocked write: what was shown so far stays shown, and the rest goes out
  // once the reader takes it.
  if (code == ERROR_OPERATION_ABORTED && g_break_pending) return ConsoleWrite::kAgain;
  if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) return ConsoleWrite::kGone;
  error = windows_error(code);
  return ConsoleWrite::kFailed;
}

bool WindowsSystem::take_break() { return g_break_pending.exchange(false); }

void WindowsSystem::exit(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace tally
