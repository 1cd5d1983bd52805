// Reads a host directory into its DOS view: which entries are DOS files, case variants settled,
// sorted by NameField, with a hash lookup by name.
#include "platform/posix/host_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <string>

#include "platform/host/host_index.h"
#include "platform/host/host_names.h"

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

// Counts the entry `d` of the directory `dir_fd`, which is not seen: `valid_name` tells whether
// its name is a valid 8.3 name (then it is not seen because of what it is).
void note_unseen(UnseenFiles& unseen, int dir_fd, const struct dirent& d, bool valid_name) {
  if (d.d_name[0] == '.') return;  // hidden, as its owner meant it to be
  if (d.d_type != DT_REG && d.d_type != DT_LNK && d.d_type != DT_UNKNOWN) return;
  bool regular = d.d_type == DT_REG;
  if (!regular) {
    struct stat st;
    if (fstatat(dir_fd, d.d_name, &st, 0) == 0) {
      regular = S_ISREG(st.st_mode);
    } else if (fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ++unseen.dangling_links;
      return;
    }
  }
  if (regular && !valid_name) ++unseen.long_names;
}

}  // namespace

DirectoryIndex::~DirectoryIndex() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool DirectoryIndex::refresh() {
  if (!loaded_ || failed_) {
    read();
  } else if (watch_fd_ >= 0) {
    if (changes_reported()) read();
  } else {
    // A directory that stays as it was is told by its timestamps, one look at it a find: a watch
    // costs its process about 10 ms at exit, while the system tears it down, which is most of the
    // time of a run over a few files. The system is asked to report the changes once the
    // directory changes while the run looks at it, or changed just before (then a find need not
    // read it again to learn whether a change came in the same tick of its timestamps), or once
    // the run is long enough for the looks to cost more than the watch. Changes made before the
    // watch was set show in the timestamps, looked at after it.
    if (!watch_tried_ && ++looks_ >= kLooksBeforeWatching) start_watching();
    const bool changed = racy_ || changed_since_read();
    if (changed && !watch_tried_) start_watching();
    if (changed) read();
  }
  return !failed_;
}

#ifdef __linux__
// The changes that can change which DOS files a directory holds: names made, removed or moved.
// Writes into files and their attributes leave the index as it is.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF;

// SIGIO is installed once for the whole process and never taken back: a watch that signals must
// never meet SIGIO's default action, which ends the process.
bool signal_reports() {
  static const bool installed = [] {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_report;
    action.sa_flags = SA_RESTART;
    return sigaction(SIGIO, &action, nullptr) == 0;
  }();
  return installed;
}

void DirectoryIndex::start_watching() {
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

bool DirectoryIndex::changes_reported() {
  const sig_atomic_t signalled = g_reports_signalled;
  if (signalled == reports_seen_) return false;
  reports_seen_ = signalled;
  alignas(struct inotify_event) char events[4096];
  ssize_t n = ::read(watch_fd_, events, sizeof events);
  if (n > 0) return true;
  // Nothing waiting (the signal was another directory's); any other answer is taken as a change.
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Drops the reports of changes made before the read that follows.
static void drop_reports(int watch_fd) {
  alignas(struct inotify_event) char events[4096];
  while (::read(watch_fd, events, sizeof events) > 0) {
  }
}
#else
void DirectoryIndex::start_watching() { watch_tried_ = true; }
bool DirectoryIndex::changes_reported() { return true; }
static void drop_reports(int) {}
#endif

const std::vector<DirectoryEntry>& DirectoryIndex::entries() {
  if (!loaded_) read();
  return entries_;
}

int64_t DirectoryIndex::find(const NameField& name) {
  if (!loaded_) read();
  // Runs look names up in the index's order: the make run's search finds again the name it
  // returned last, and a list made by the program names the files in turn. The entry found last
  // and the one after it are tried before the table.
  for (size_t at = last_found_; at < last_found_ + 2 && at < entries_.size(); ++at) {
    if (memcmp(entries_[at].name.chars, name.chars, kNameFieldLength) == 0) {
      last_found_ = at;
      return static_cast<int64_t>(at);
    }
  }
  const int64_t at = find_name(by_name_, name);
  if (at >= 0) last_found_ = static_cast<size_t>(at);
  return at;
}

size_t DirectoryIndex::lower_bound(const NameField& name) {
  if (!loaded_) read();
  return name_lower_bound(entries_, name);
}

bool DirectoryIndex::changed_since_read() const {
  struct stat st;
  if (fd_ < 0) return false;
  if (fstat(fd_, &st) != 0) return true;  // no way to tell: read it again
  return !same_time(st.st_mtim, modified_) || !same_time(st.st_ctim, changed_);
}

namespace {

// Errors of a look at a name that say it is not a file: gone, a loop or a too long path of links,
// or a link into a place that may not be looked at. Any other error is a failure to read.
bool not_a_file_error(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES ||
         error == ENAMETOOLONG;
}

}  // namespace

void DirectoryIndex::read() {
  loaded_ = true;
  ++generation_;
  racy_ = false;
  entries_.clear();
  by_name_.clear();
  unseen_ = UnseenFiles{};
  failed_ = false;
  if (fd_ < 0) return;
  // A read that fails part-way must not look like a shorter directory: then there is no answer.
  auto fail = [this] {
    failed_ = true;
    entries_.clear();
  };
  struct timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  struct stat before;
  if (fstat(fd_, &before) != 0) {
    racy_ = true;  // nothing to compare with later: read again at the next refresh
  } else {
    modified_ = before.st_mtim;
    changed_ = before.st_ctim;
    // Timestamps far in the future (another machine's clock) are not racy, or every find first
    // would read the directory again.
    const int64_t age =
        nanoseconds(started) - std::max(nanoseconds(modified_), nanoseconds(changed_));
    const int64_t tick = timestamp_tick(before);
    racy_ = age < tick && age > -tick;
  }
  // A directory that has just changed may change again within its timestamps' tick, unseen by
  // them: the system reports its changes from before this read on.
  if (racy_ && !watch_tried_) start_watching();
  // From here on every change is reported; those before the read are in what it finds.
  reports_seen_ = g_reports_signalled;
  if (watch_fd_ >= 0) drop_reports(watch_fd_);

  // A descriptor of its own, so that the stream's position and close leave `fd_` alone.
  int list_fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail();
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return fail();
  }
  for (;;) {
    errno = 0;
    const struct dirent* d = readdir(dir);
    if (d == nullptr) {
      // The end of the directory, or a read that failed: only errno tells them apart.
      if (errno != 0) {
        closedir(dir);
        return fail();
      }
      break;
    }
    DirectoryEntry entry;
    if (!host_name_to_field(d->d_name, entry.name)) {
      note_unseen(unseen_, fd_, *d, false);
      continue;
    }
    if (d->d_type != DT_REG && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    // A link, or an entry whose type the file system does not say, is a file only if what it
    // leads to is one. A regular file needs no look: each find checks its entry again anyway.
    struct stat st;
    if (d->d_type != DT_REG) {
      if (fstatat(fd_, d->d_name, &st, 0) != 0) {
        if (not_a_file_error(errno)) {
          note_unseen(unseen_, fd_, *d, true);
          continue;
        }
        closedir(dir);
        return fail();
      }
      if (!S_ISREG(st.st_mode)) continue;
    }
    entry.host_name = d->d_name;
    entries_.push_back(std::move(entry));
  }
  closedir(dir);

  // Of the case variants of one DOS name the first host name in byte order is the file.
  unseen_.case_variants = settle_entries(entries_, by_name_);
}

}  // namespace tally
