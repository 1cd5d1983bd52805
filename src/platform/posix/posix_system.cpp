// The console, the break signals and the process end on a POSIX system.
#include "platform/posix/posix_system.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace tally {
namespace {

// Set by SIGINT, SIGTERM and SIGHUP; the services turn it into a call of the break handler.
volatile sig_atomic_t g_break_pending = 0;

void note_break(int) { g_break_pending = 1; }

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored: a closed output pipe and a file size limit become failed writes instead.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

}  // namespace

SourceError posix_error(int error) {
  SourceError result;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      result.kind = Failure::kGone;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      result.kind = Failure::kDenied;
      break;
    case ENAMETOOLONG:
      result.kind = Failure::kTooLong;
      break;
    case EEXIST:
      result.kind = Failure::kExists;
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      result.kind = Failure::kDiskFull;
      break;
    case EBADF:
      result.kind = Failure::kBadHandle;
      break;
    default:
      result.kind = Failure::kOther;
      break;
  }
  result.reason = strerror(error);
  return result;
}

PosixSystem::PosixSystem(int console_fd) : console_fd_(console_fd) {
  // A standard descriptor that is closed would be handed to the next open, and console text could
  // then land in a list file. Each gets /dev/null, read-only, so that a write to it still fails.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
  console_is_terminal_ = isatty(console_fd) == 1;
  errors_are_terminal_ = isatty(STDERR_FILENO) == 1;

  g_break_pending = 0;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a console write blocked on a full pipe returns, so that a break gets through.
  action.sa_handler = note_break;
  int saved = 0;
  for (int signal_number : kBreakSignals) sigaction(signal_number, &action, &saved_actions_[saved++]);
  action.sa_handler = SIG_IGN;
  for (int signal_number : kIgnoredSignals) {
    sigaction(signal_number, &action, &saved_actions_[saved++]);
  }
}

PosixSystem::~PosixSystem() {
  int saved = 0;
  for (int signal_number : kBreakSignals) sigaction(signal_number, &saved_actions_[saved++], nullptr);
  for (int signal_number : kIgnoredSignals) {
    sigaction(signal_number, &saved_actions_[saved++], nullptr);
  }
}

ConsoleWrite PosixSystem::write_console(const char* data, size_t size, size_t& written,
                                        SourceError& error) {
  written = 0;
  ssize_t n = ::write(console_fd_, data, size);
  if (n > 0) {
    written = static_cast<size_t>(n);
    return ConsoleWrite::kWritten;
  }
  if (n < 0 && errno == EINTR) return ConsoleWrite::kAgain;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    struct pollfd p = {console_fd_, POLLOUT, 0};
    poll(&p, 1, -1);
    return ConsoleWrite::kAgain;
  }
  if (n < 0 && errno == EPIPE) return ConsoleWrite::kGone;
  error = posix_error(n < 0 ? errno : EIO);
  return ConsoleWrite::kFailed;
}

bool PosixSystem::take_break() {
  if (g_break_pending == 0) return false;
  g_break_pending = 0;
  return true;
}

void PosixSystem::exit(int status) { _exit(status); }

}  // namespace tally
