// The host's notes on standard error: reasons, files not seen, and the progress of long files.
#include "platform/posix/host_notes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tally {

// Counts an entry the listing leaves out: a regular file whose name is not valid goes to
// long_names, and a link that leads nowhere goes to dangling_links; every other entry adds
// nothing.
void UnseenFiles::note(int dir_fd, const struct dirent& d, bool valid_name) {
  if (d.d_name[0] == '.') return;  // hidden, as its owner meant it to be
  // Only regular files, links and entries of unknown type can turn out to be files; directories,
  // devices and the like are passed over here.
  if (d.d_type != DT_REG && d.d_type != DT_LNK && d.d_type != DT_UNKNOWN) return;
  bool regular = d.d_type == DT_REG;
  if (!regular) {
    struct stat st;
    // Without flags fstatat follows a link, so a link to a regular file counts as a regular file;
    // only when that fails and the entry itself is a link is it dangling.
    if (fstatat(dir_fd, d.d_name, &st, 0) == 0) {
      regular = S_ISREG(st.st_mode);
    } else if (fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ++dangling_links;
      return;
    }
  }
  if (regular && !valid_name) ++long_names;
}

// Example: 2 long names and 1 dangling link give "tally: 3 files were not listed: 2 have names
// that are not DOS 8.3 names, 1 is a link to nothing"; an empty string when total() is 0.
std::string unseen_files_message(const UnseenFiles& unseen, const std::string& directory) {
  const uint32_t total = unseen.total();
  if (total == 0) return "";
  struct Kind {
    uint32_t count;
    const char* one;
    const char* many;
  };
  const Kind kinds[] = {
      {unseen.long_names, "has a name that is not a DOS 8.3 name",
       "have names that are not DOS 8.3 names"},
      {unseen.dangling_links, "is a link to nothing", "are links to nothing"},
      {unseen.case_variants, "has the DOS name of another file (in other case)",
       "have the DOS names of other files (in other case)"},
  };
  std::string text = "tally: " + std::to_string(total) + (total == 1 ? " file" : " files");
  if (!directory.empty()) text += " in " + directory;
  text += total == 1 ? " was not listed: " : " were not listed: ";
  int kinds_present = 0;
  // With a single kind present its count would repeat the total, so "it" or "they" takes its
  // place.
  for (const Kind& k : kinds) kinds_present += k.count != 0 ? 1 : 0;
  bool first = true;
  for (const Kind& k : kinds) {
    if (k.count == 0) continue;
    if (!first) text += ", ";
    first = false;
    if (kinds_present == 1) {
      text += total == 1 ? "it " : "they ";
    } else {
      text += std::to_string(k.count) + " ";
    }
    text += k.count == 1 ? k.one : k.many;
  }
  return text + "\n";
}

// The monotonic clock does not jump when the wall clock is set, so elapsed times stay
// non-negative.
int64_t monotonic_nanoseconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

namespace {

// A byte count in the largest binary unit that keeps it at 1 or more, one decimal.
std::string amount(double bytes, const char* per = "") {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Example: 1536000 bytes is divided twice to 1.46 and shown as "1.5 MiB"; plain bytes get no
  // decimal, and TiB is the largest unit.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[48];
  snprintf(text, sizeof text, unit == 0 ? "%.0f %s%s" : "%.1f %s%s", bytes, units[unit], per);
  return text;
}

}  // namespace

std::string progress_text(FileSize done, FileSize size, int64_t elapsed_nanoseconds) {
  const double seconds = static_cast<double>(elapsed_nanoseconds) / 1e9;
  // A zero elapsed time gives a rate of 0 rather than a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  return amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(size)) + ", " +
         amount(rate, "/s");
}

HostNotes::HostNotes(int fd, bool progress, NanosecondClock clock)
    : fd_(fd), progress_(progress), clock_(clock) {}

void HostNotes::cannot(const std::string& name, int error) { cannot(name, strerror(error)); }

void HostNotes::cannot(const std::string& name, const char* reason) {
  pending_ += "tally: " + name + ": " + reason + "\n";
}

void HostNotes::write_pending() {
  if (pending_.empty()) return;
  put(pending_);
  pending_.clear();
}

void HostNotes::opened(Handle handle, const std::string& name, FileSize size) {
  // operator[] makes the record or resets one left under a reused handle; the clock is read only
  // when progress is shown.
  Reading& reading = reading_[handle];
  reading = Reading{name, size, 0, progress_ ? clock_() : 0, 0, 0};
}

void HostNotes::read(Handle handle, ssize_t result, int error) {
  auto it = reading_.find(handle);
  if (it == reading_.end()) return;
  Reading& reading = it->second;
  // A failed read leaves a pending note, written later by write_pending, and draws no progress.
  if (result < 0) {
    if (error != 0) {
      cannot(reading.name, error);
    } else {
      cannot(reading.name, "the file could not be read");
    }
    return;
  }
  if (!progress_) return;
  reading.done += static_cast<FileSize>(result);
  const int64_t now = clock_();
  // Progress appears only once the file has taken kProgressAfter, then is redrawn at most once per
  // kProgressEvery.
  if (now - reading.started < kProgressAfter) return;
  if (reading.shown != 0 && now - reading.drawn < kProgressEvery) return;
  const std::string text = progress_text(reading.done, reading.size, now - reading.started);
  // Backspaces return over the text drawn last, so the new text overwrites it in place.
  std::string line(reading.shown, '\b');
  line += text;
  // A shorter text leaves the end of the longer one behind: blank it and come back.
  if (text.size() < reading.shown) {
    const size_t left = reading.shown - text.size();
    line += std::string(left, ' ') + std::string(left, '\b');
  }
  put(line);
  reading.shown = text.size();
  reading.drawn = now;
}

// Backs over the text, blanks it and backs again, leaving the cursor where the progress began.
void HostNotes::erase(Reading& reading) {
  if (reading.shown == 0) return;
  const std::string back(reading.shown, '\b');
  put(back + std::string(reading.shown, ' ') + back);
  reading.shown = 0;
}

void HostNotes::closed(Handle handle) {
  auto it = reading_.find(handle);
  if (it == reading_.end()) return;
  erase(it->second);
  reading_.erase(it);
}

void HostNotes::erase_progress() {
  for (auto& [handle, reading] : reading_) erase(reading);
}

void HostNotes::ending() {
  // Progress goes first, so the pending notes start where the progress text stood.
  erase_progress();
  write_pending();
}

// Writes until all is out, retrying interrupted writes; any other failure drops the rest silently.
void HostNotes::put(const std::string& text) const {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error has no failure path either
    done += static_cast<size_t>(n);
  }
}

}  // namespace tally
