// How a run tells that a POSIX directory has changed since it was listed.
#include "platform/posix/host_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <string>
#include <unordered_map>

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
  stop_watching();
  if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::changed() {
  if (watch_ >= 0) return changes_reported();
  // A directory that stays as it was is told by its timestamps, one look at it a find: the
  // system's watcher costs its process about 10 ms at exit, while the system tears it down, which
  // is most of the time of a run over a few files (later watches share it and cost little). The system is asked to report the changes once the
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

namespace {

// The change reports of every watched directory of the process come through one instance of the
// system's watcher, each directory a watch of it: an instance costs a wait of some milliseconds
// when it is closed, while the system makes sure no report is still on its way, and a walk that
// writes a list in each of a thousand directories would pay it a thousand times. The instance
// stays open until the process ends. Used by the program's own thread only.
class ChangeReports {
 public:
  // Watches the open directory `dir_fd`: the watch's number, or -1 where the system cannot.
  int add(int dir_fd) {
    if (fd_ < 0 && !open_instance()) return -1;
    // Set through the descriptor, so that it is on the very directory that is read.
    const std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
    const int watch = inotify_add_watch(fd_, path.c_str(), kWatchedChanges | IN_ONLYDIR);
    if (watch < 0) return -1;
    // The same directory opened twice is one watch of the instance: it goes when both are done.
    Watched& watched = watched_[watch];
    ++watched.users;
    return watch;
  }

  void remove(int watch) {
    auto it = watched_.find(watch);
    if (it == watched_.end() || --it->second.users > 0) return;
    if (!it->second.gone) inotify_rm_watch(fd_, watch);
    watched_.erase(it);
  }

  // How many reports have come for `watch` so far; any that came in since the last call are
  // read first.
  uint64_t reports(int watch) {
    const sig_atomic_t signalled = g_reports_signalled;
    if (signalled != signalled_seen_) {
      signalled_seen_ = signalled;
      read_waiting();
    }
    auto it = watched_.find(watch);
    return it == watched_.end() ? 0 : it->second.reports;
  }

 private:
  struct Watched {
    int users = 0;
    uint64_t reports = 0;
    bool gone = false;  // the system dropped the watch (the directory was deleted)
  };

  bool open_instance() {
    if (tried_) return false;
    tried_ = true;
    if (!signal_reports()) return false;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETOWN, getpid()) != 0 ||
        fcntl(fd, F_SETFL, flags | O_ASYNC) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  // SIGIO is installed once for the whole process and never taken back: a watch that signals
  // must never meet SIGIO's default action, which ends the process.
  static bool signal_reports() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_report;
    action.sa_flags = SA_RESTART;
    return sigaction(SIGIO, &action, nullptr) == 0;
  }

  void read_waiting() {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Nothing waiting; any other answer says nothing for sure: every directory may have
        // changed.
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) everything_changed();
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        struct inotify_event event;
        memcpy(&event, events + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          everything_changed();
          continue;
        }
        auto it = watched_.find(event.wd);
        if (it == watched_.end()) continue;
        ++it->second.reports;
        if (event.mask & IN_IGNORED) it->second.gone = true;
      }
    }
  }

  void everything_changed() {
    for (auto& [watch, watched] : watched_) ++watched.reports;
  }

  int fd_ = -1;
  bool tried_ = false;
  sig_atomic_t signalled_seen_ = 0;
  std::unordered_map<int, Watched> watched_;
};

ChangeReports& change_reports() {
  static ChangeReports* reports = new ChangeReports;  // never destroyed: kept to the process's end
  return *reports;
}

}  // namespace

void DirectoryWatch::start_watching() {
  watch_tried_ = true;
  watch_ = change_reports().add(fd_);
  if (watch_ >= 0) reports_seen_ = change_reports().reports(watch_);
}

void DirectoryWatch::stop_watching() {
  if (watch_ >= 0) change_reports().remove(watch_);
  watch_ = -1;
}

bool DirectoryWatch::changes_reported() {
  const uint64_t reports = change_reports().reports(watch_);
  if (reports == reports_seen_) return false;
  reports_seen_ = reports;
  return true;
}

// Drops the reports of changes made before the listing that follows.
void DirectoryWatch::drop_reports() { reports_seen_ = change_reports().reports(watch_); }
#else
void DirectoryWatch::start_watching() { watch_tried_ = true; }
void DirectoryWatch::stop_watching() {}
bool DirectoryWatch::changes_reported() { return true; }
void DirectoryWatch::drop_reports() {}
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
  if (watch_ >= 0) drop_reports();
}

}  // namespace tally
