// The host's notes on standard error: reasons, files not seen, and the progress of long files.
#include "platform/host/host_notes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <unistd.h>
#endif

#include <chrono>

namespace tally {

// Gives one line for a directory. For example, long_names 2 and dangling_links 1, not checking,
// with directory "D", gives "tally: 3 files in D were not listed: 2 have names that are not DOS
// 8.3 names, 1 is a link to nothing" and a line end.
std::string unseen_files_message(const UnseenFiles& unseen, const std::string& directory,
                                 bool checking) {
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
  if (checking) {
    text += total == 1 ? " cannot be in a list, so it was not checked: "
                       : " cannot be in a list, so they were not checked: ";
  } else {
    text += total == 1 ? " was not listed: " : " were not listed: ";
  }
  int kinds_present = 0;
  // Counts the kinds with a nonzero count. When there is just one, its count equals the total
  // already said, so "it" or "they" stands in for the number.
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

namespace {

// A function-local static shared by set_closing_note and ending. Ending clears it after writing
// it, so a note set once is written once.
std::string& closing_note() {
  static std::string text;
  return text;
}

}  // namespace

void set_closing_note(const std::string& text) { closing_note() = text; }

// The steady clock never goes back when the wall clock is set. Its epoch is arbitrary, so only
// differences between two readings mean anything.
int64_t monotonic_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// A byte count in the largest binary unit that keeps it at 1 or more, one decimal.
std::string amount(double bytes, const char* per = "") {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at TiB however large the count. For example, 1536 gives "1.5 KiB", while 500 stays in
  // bytes and gets no decimal: "500 B".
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
  // With no time elapsed the rate is 0 rather than a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  return amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(size)) + ", " +
         amount(rate, "/s");
}

namespace {

constexpr char kSaveCursor[] = "\x1b" "7";
constexpr char kBackToSaved[] = "\x1b" "8" "\x1b[K";  // to the saved place, then clear the rest

// Windows always gets backspaces. Elsewhere escapes are used unless TERM is exactly "dumb", and an
// unset TERM counts as taking them.
bool terminal_takes_escapes() {
#ifdef _WIN32
  return false;
#else
  const char* term = getenv("TERM");
  return term == nullptr || strcmp(term, "dumb") != 0;
#endif
}

}  // namespace

HostNotes::HostNotes(int fd, bool progress, NanosecondClock clock)
    : fd_(fd), progress_(progress), escapes_(terminal_takes_escapes()), clock_(clock) {}

void HostNotes::cannot(const std::string& name, int error) { cannot(name, strerror(error)); }

void HostNotes::cannot(const std::string& name, const char* reason) {
  // Only kept here. Nothing reaches the output until write_pending or ending.
  pending_ += "tally: " + name + ": " + reason + "\n";
}

void HostNotes::write_pending() {
  if (pending_.empty()) return;
  put(pending_);
  pending_.clear();
}

void HostNotes::opened(Handle handle, const std::string& name, FileSize size) {
  // Creates the entry or resets one already kept for the handle. The start time is read only when
  // progress is drawn, since it serves nothing else.
  Reading& reading = reading_[handle];
  reading = Reading{name, size, 0, progress_ ? clock_() : 0, 0, 0};
}

void HostNotes::read_failed(Handle handle, const char* reason) {
  auto it = reading_.find(handle);
  if (it != reading_.end()) cannot(it->second.name, reason);
}

void HostNotes::read(Handle handle, int64_t result, int error) {
  auto it = reading_.find(handle);
  if (it == reading_.end()) return;
  Reading& reading = it->second;
  // A failed read leaves a note and does not count toward the progress.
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
  // Nothing is drawn in the first second of a file. After the first drawing, a redraw waits at
  // least 250 ms since the last.
  if (now - reading.started < kProgressAfter) return;
  if (reading.shown != 0 && now - reading.drawn < kProgressEvery) return;
  const std::string text = progress_text(reading.done, reading.size, now - reading.started);
  std::string line;
  if (escapes_) {
    // The first drawing saves the cursor's place. Each later one returns there and clears the rest
    // of the line before the new text.
    line = (reading.shown == 0 ? kSaveCursor : kBackToSaved) + text;
  } else {
    // Backspaces over the whole previous text. For example, 30 characters shown and 28 new ones
    // give 30 backspaces, the text, 2 spaces and 2 backspaces.
    line = std::string(reading.shown, '\b') + text;
    // A shorter text leaves the end of the longer one behind: blank it and come back.
    if (text.size() < reading.shown) {
      const size_t left = reading.shown - text.size();
      line += std::string(left, ' ') + std::string(left, '\b');
    }
  }
  put(line);
  // The text from progress_text is ASCII, so its byte count is its width on the screen.
  reading.shown = text.size();
  reading.drawn = now;
}

void HostNotes::erase(Reading& reading) {
  // Nothing on screen means nothing to take back. A shown of 0 also makes the next drawing save
  // the cursor anew.
  if (reading.shown == 0) return;
  if (escapes_) {
    put(kBackToSaved);
  } else {
    const std::string back(reading.shown, '\b');
    // Back, blanks, back again: the cursor ends where the progress text began.
    put(back + std::string(reading.shown, ' ') + back);
  }
  reading.shown = 0;
}

void HostNotes::closed(Handle handle) {
  auto it = reading_.find(handle);
  if (it == reading_.end()) return;
  erase(it->second);
  // Erased before the entry goes, since erase needs its shown count.
  reading_.erase(it);
}

void HostNotes::erase_progress() {
  // The entries stay, so a later read draws again, starting from a newly saved cursor place.
  for (auto& [handle, reading] : reading_) erase(reading);
}

void HostNotes::ending() {
  // The progress lines go first so that the notes are not written after a half-drawn line. The
  // closing note comes after the kept notes.
  erase_progress();
  write_pending();
  put(closing_note());
  closing_note().clear();
}

// Loops until every byte is out or a write fails; a failure ends the loop silently.
void HostNotes::put(const std::string& text) const {
  size_t done = 0;
#ifdef _WIN32
  // Standard error as the system hands it over; the notes' lines end in LF there too.
  HANDLE out = GetStdHandle(fd_ == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (done < text.size()) {
    DWORD n = 0;
    if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) ||
        n == 0) {
      return;  // standard error has no failure path either
    }
    done += n;
  }
#else
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    // A write interrupted by a signal is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error has no failure path either
    done += static_cast<size_t>(n);
  }
#endif
}

}  // namespace tally
