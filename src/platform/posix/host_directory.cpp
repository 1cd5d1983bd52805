// How a run tells that a POSIX directory has changed since it was listed.
#include "platform/posix/host_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <string>

namespace tally {
namespace {

// How long after a change a directory's timestamps may still not show a further change. Most
// file systems take them from a clock that advances in ticks of a few milliseconds; some keep
// whole seconds only, and FAT even seconds.
constexpr int64_t kClockTickNanoseconds = 50'000'000;
constexpr int64_t kWholeSecondsTickNanoseconds = 2'000'000'000;

// How many looks at a directory's timestamps a run makes before it has the system report the
// directory's changes instead: about 2 ms of looks, a fifth of what the watch costs at exit.
constexpr uint32_t kLooksBeforeWatching = 4096;

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The tick of a directory's timestamps, told by the timestamps themselves: a file system that
// keeps whole seconds shows no fraction of a second in them (a finer one shows none only by a
// rare chance, and then merely has the directory watched sooner).
int64_t timestamp_tick(const struct stat& st) {
  return st.st_mtim.tv_nsec == 0 ? kWholeSecondsTickNanoseconds : kClockTickNanoseconds;
}

// Counts the change reports the system has signalled (SIGIO) for any watched directory. While it
// stands still nothing was reported, and a find costs no call at all to learn that.
volatile sig_atomic_t g_reports_signalled = 0;

void note_report(int) { g_reports_signalled = g_reports_signalled + 1; }

}  // namespace

DirectoryWatch::~DirectoryWatch() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::changed() {
  if (watch_fd_ >= 0) return changes_reported();
  // A directory that stays as it was is told by its timestamps, one look at it a find: a watch
  // costs its process about 10 ms at exit, while the system tears it down, which is most of the
  // time of a run over a few files. The system is asked to report the changes once the
  // directory changes while the run looks at it, or changed just before (then a find need not
  // list it again to learn whether a change came in the same tick of its timestamps), or once
  // the run is long enough for the looks to cost more than the watch. Changes made before the
  // watch was set show in the timestamps, looked at after it.
  if (!watch_tried_ && ++looks_ >= kLooksBeforeWatching) start_watching();
  const bool changed = racy_ || changed_since_listing();
  if (changed && !watch_tried_) start_watching();
  return changed;
}

#ifdef __linux__
// The changes that can change which DOS files a directory holds: names made, removed or moved.
// Writes into files and their attributes leave the index as it is.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF;

// SIGIO is installed once for the whole process and never taken back: a watch that signals must
// never meet SIGIO's default action, which ends the process.
static bool signal_reports() {
  static const bool installed = [] {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_report;
    action.sa_flags = SA_RESTART;
    return sigaction(SIGIO, &action, nullptr) == 0;
  }();
  return installed;
}

void DirectoryWatch::start_watching() {
  watch_tried_ = true;
  if (!signal_reports()) return;
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return;
  // The watch is set through the descriptor, so that it is on the very directory that is read.
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  int flags = fcntl(watch, F_GETFL);
  if (inotify_add_watch(watch, path.c_str(), kWatchedChanges | IN_ONLYDIR) < 0 || flags < 0 ||
      fcntl(watch, F_SETOWN, getpid()) != 0 || fcntl(watch, F_SETFL, flags | O_ASYNC) != 0) {
    ::close(watch);
    return;
  }
  watch_fd_ = watch;
}

bool DirectoryWatch::changes_reported() {
  const sig_atomic_t signalled = g_reports_signalled;
  if (signalled == reports_seen_) return false;
  reports_seen_ = signalled;
  alignas(struct inotify_event) char events[4096];
  ssize_t n = ::read(watch_fd_, events, sizeof events);
  if (n > 0) return true;
  // Nothing waiting (the signal was another directory's); any other answer is taken as a change.
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Drops the reports of changes made before the listing that follows.
static void drop_reports(int watch_fd) {
  alignas(struct inotify_event) char events[4096];
  while (::read(watch_fd, events, sizeof events) > 0) {
  }
}
#else
void DirectoryWatch::start_watching() { watch_tried_ = true; }
bool DirectoryWatch::changes_reported() { return true; }
static void drop_reports(int) {}
#endif

bool DirectoryWatch::changed_since_listing() const {
  struct stat st;
  if (fd_ < 0) return false;
  if (fstat(fd_, &st) != 0) return true;  // no way to tell: list it again
  return !same_time(st.st_mtim, modified_) || !same_time(st.st_ctim, changed_);
}

void DirectoryWatch::before_listing() {
  racy_ = false;
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  struct stat before;
  if (fstat(fd_, &before) != 0) {
    racy_ = true;  // nothing to compare with later: list again at the next look
  } else {
    modified_ = before.st_mtim;
    changed_ = before.st_ctim;
    // Timestamps far in the future (another machine's clock) are not racy, or every find first
    // would list the directory again.
    const int64_t age =
        nanoseconds(started) - std::max(nanoseconds(modified_), nanoseconds(changed_));
    const int64_t tick = timestamp_tick(before);
    racy_ = age < tick && age > -tick;
  }
  // A directory that has just changed may change again within its timestamps' tick, unseen by
  // them: the system reports its changes from before this listing on.
  if (racy_ && !watch_tried_) start_watching();
  // From here on every change is reported; those before the listing are in what it finds.
  reports_seen_ = g_reports_signalled;
  if (watch_fd_ >= 0) drop_reports(watch_fd_);
}

}  // namespace tally
