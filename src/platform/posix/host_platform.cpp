// The platform services on a POSIX host. Every service checks for a pending break on entry and
// on return; files are reached only through the DOS view of the drives' directories.
#include "platform/posix/host_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "platform/host/host_names.h"
#include "platform/host/host_search.h"

namespace tally {
namespace {

// Set by SIGINT, SIGTERM and SIGHUP; the services turn it into a call of the break handler.
volatile sig_atomic_t g_break_pending = 0;

void note_break(int) { g_break_pending = 1; }

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored: a closed output pipe and a file size limit become failed writes instead.
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};

uint16_t write_error_code(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrorDiskFull;
    case EBADF:
      return kErrorTransferArea;
    default:
      return kErrorWriteFault;
  }
}

// O_NONBLOCK: should a name have become a FIFO since the directory was read, the open must not
// wait for a writer; the check that follows every open then refuses it.
constexpr int kOpenForReading = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int open_directory(const std::string& path) {
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Renames without ever replacing `to`. The atomic call where the file system has it; otherwise a
// hard link, which fails when `to` exists; otherwise a check just before a plain rename. With the
// link made, the file is in place under `to` even if `from` cannot be removed: `to` is never
// removed again, since it may be the only complete copy.
bool rename_no_replace(int dir_fd, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
  if (linkat(dir_fd, from, dir_fd, to, 0) == 0) {
    unlinkat(dir_fd, from, 0);
    return true;
  }
  if (errno == EEXIST) return false;
  struct stat st;
  if (fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return renameat(dir_fd, from, dir_fd, to) == 0;
}

}  // namespace

// Checks for a break when a service starts and when it returns. Outside the display services
// only once break checking is on, as under DOS.
class HostPlatform::Service {
 public:
  Service(HostPlatform& platform, bool display) : platform_(platform), display_(display) {
    check();
  }
  ~Service() { check(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  void check() {
    if (!display_ && !platform_.break_checking_) return;
    // Without a handler the break waits for one.
    if (g_break_pending == 0 || platform_.break_handler_ == nullptr) return;
    g_break_pending = 0;
    platform_.break_handler_->on_break();
  }

  HostPlatform& platform_;
  bool display_;
};

HostPlatform::HostPlatform(const HostOptions& options)
    : command_line_(options.command_line),
      console_fd_(options.console_fd),
      console_is_terminal_(isatty(options.console_fd) == 1),
      lf_line_ends_(options.lf_line_ends),
      notes_(STDERR_FILENO, isatty(STDERR_FILENO) == 1) {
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
  directories_.push_back(options.current_directory);
  for (const std::string& directory : options.drive_directories) directories_.push_back(directory);
  directory_fds_.push_back(open_directory(options.current_directory));
  for (const std::string& directory : options.drive_directories) {
    directory_fds_.push_back(open_directory(directory));
  }
  for (int fd : directory_fds_) indexes_.push_back(std::make_unique<DirectoryIndex>(fd));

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

HostPlatform::~HostPlatform() {
  prefetch_.stop();  // its threads use the directories' descriptors
  flush_console();
  drop_found_open();
  for (auto& [handle, file] : files_) {
    if (file.writing) write_out(file);
    file.ahead.reset();
    if (file.fd >= 0) ::close(file.fd);
  }
  for (int fd : directory_fds_) {
    if (fd >= 0) ::close(fd);
  }
  int saved = 0;
  for (int signal_number : kBreakSignals) sigaction(signal_number, &saved_actions_[saved++], nullptr);
  for (int signal_number : kIgnoredSignals) {
    sigaction(signal_number, &saved_actions_[saved++], nullptr);
  }
}

std::string HostPlatform::note_name(DriveNumber drive, const std::string& host_name) const {
  if (drive == 0 || drive >= directories_.size()) return host_name;
  const std::string& directory = directories_[drive];
  return directory + (directory.back() == '/' ? "" : "/") + host_name;
}

CommandLine HostPlatform::command_line() {
  Service service(*this, false);
  return command_line_;
}

// ---- console ----

void HostPlatform::console_put(char c) {
  if (console_lost_) return;
  if (c == '\r' && lf_line_ends_) return;  // --lf: lines end in LF alone
  last_console_char_ = c;
  if (console_used_ == console_.size()) flush_console();
  if (console_lost_) return;
  console_[console_used_++] = c;
  // A note waiting goes out after the console line it belongs to, also where both streams go
  // to one pipe or file.
  if (c == '\n' && (console_is_terminal_ || notes_.pending())) flush_console();
  if (c == '\n') notes_.write_pending();
}

void HostPlatform::flush_console() {
  if (console_is_terminal_) notes_.erase_progress();  // it stands on the console's line
  size_t done = 0;
  while (done < console_used_ && !console_lost_) {
    ssize_t n = ::write(console_fd_, console_.data() + done, console_used_ - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A break signal interrupted a blocked write: what was shown so far stays shown, the rest
    // goes out once the reader takes it, and the break is taken at the next service.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {console_fd_, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    // The output cannot take the text: display has no failure path, so it is dropped from here
    // on. A reader that went away (`| head`) is no failure of the run; anything else is.
    console_lost_ = true;
    if (n < 0 && errno != EPIPE) report_host_failure("standard output", errno);
    if (n == 0) report_host_failure("standard output", EIO);
  }
  console_used_ = 0;
}

void HostPlatform::report_host_failure(const char* what, int error) {
  char line[256];
  int length = snprintf(line, sizeof line, "tally: %s: %s\n", what, strerror(error));
  if (length > 0) {
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
    ssize_t ignored = ::write(STDERR_FILENO, line, size);
    (void)ignored;
  }
  host_failed_ = true;
}

void HostPlatform::display_char(char c) {
  Service service(*this, true);
  console_put(c);
}

void HostPlatform::display_string(const char* text) {
  Service service(*this, true);
  for (const char* p = text; *p != '$' && *p != '\0'; ++p) console_put(*p);
}

// ---- search ----

DirectoryIndex* HostPlatform::drive_index(DriveNumber drive) {
  if (drive >= indexes_.size() || indexes_[drive]->fd() < 0) return nullptr;
  return indexes_[drive].get();
}

const DirectoryEntry* HostPlatform::lookup(DriveNumber drive, const NameField& name,
                                           bool refresh, bool* failed) {
  if (failed != nullptr) *failed = false;
  DirectoryIndex* index = drive_index(drive);
  if (index == nullptr) return nullptr;
  if (refresh) index->refresh();
  int64_t at = index->find(name);
  if (index->failed()) {
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  return at < 0 ? nullptr : &index->entries()[static_cast<size_t>(at)];
}

// Fills `found` from entry `at`. The size is the one the first find of the entry saw since the
// directory was read: looked up once, not at every step of a resumed search (a file's CRC is read
// to its end whatever size the find reported). The size comes from opening the file, which is
// kept open for the open that follows a find: one open and one look at the file, not a look by
// name and then another open. False when it is no longer a file: gone, or something else now.
// A file that cannot be opened or looked at for any other reason is still found, and fails its
// open: an I/O error must not make a file look absent.
bool HostPlatform::describe(DirectoryIndex& index, size_t at, DriveNumber drive,
                            const NameField& pattern, SearchResult& found) {
  DirectoryEntry& entry = index.entry(at);
  if (entry.size < 0 && take_prefetched(index, at, drive, pattern)) {
    // Read ahead and still the same file.
  } else if (entry.size < 0) {
    struct stat st;
    int fd = openat(index.fd(), entry.host_name.c_str(), kOpenForReading);
    if (fd >= 0) {
      if (fstat(fd, &st) != 0) {
        ::close(fd);
        entry.unreadable = true;
        st.st_size = 0;
      } else if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
      } else {
        drop_found_open();
        found_open_ = FoundOpen{fd, drive, entry.host_name, static_cast<FileSize>(st.st_size)};
      }
    } else if (fstatat(index.fd(), entry.host_name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;  // gone
      entry.unreadable = true;
      st.st_size = 0;
    } else if (!S_ISREG(st.st_mode)) {
      return false;
    }
    entry.size = static_cast<int64_t>(st.st_size);
  }
  found.drive = drive;
  found.name = entry.name;
  found.size = static_cast<FileSize>(entry.size);
  return true;
}

bool HostPlatform::take_prefetched(DirectoryIndex& index, size_t at, DriveNumber drive,
                                   const NameField& pattern) {
  DirectoryEntry& entry = index.entry(at);
  drop_found_prefetched();
  Prefetch::Taken taken = plan_.active ? prefetch_.take(index.fd(), entry.host_name,
                                                        found_prefetched_.file)
                                       : Prefetch::Taken::kNotQueued;
  bool served = false;
  if (taken == Prefetch::Taken::kTaken) {
    // The snapshot stands for the file only while the name still leads to it unchanged: a file
    // that vanished, changed or lost its permissions since is opened and read as it is now.
    struct stat now;
    if (fstatat(index.fd(), entry.host_name.c_str(), &now, 0) == 0 &&
        same_file(found_prefetched_.file.status, now)) {
      found_prefetched_.valid = true;
      found_prefetched_.drive = drive;
      found_prefetched_.host_name = entry.host_name;
      entry.size = static_cast<int64_t>(now.st_size);
      served = true;
    } else {
      drop_found_prefetched();
    }
  }
  plan_prefetch(index, at, drive, pattern, taken != Prefetch::Taken::kNotQueued);
  return served;
}

void HostPlatform::plan_prefetch(DirectoryIndex& index, size_t at, DriveNumber drive,
                                 NameField pattern, bool guessed) {
  // A find of one name (a check's) goes on to whatever file the list names next: every name
  // after it is a guess.
  if (!has_wildcard(pattern)) memset(pattern.chars, '?', kNameFieldLength);
  const uint64_t generation = index.generation();
  const bool follows = plan_.last_found >= 0 && plan_.drive == drive &&
                       plan_.generation == generation &&
                       static_cast<int64_t>(at) > plan_.last_found &&
                       static_cast<int64_t>(at) - plan_.last_found <= 2;
  if (plan_.active && (!guessed || plan_.drive != drive ||
                       memcmp(plan_.pattern.chars, pattern.chars, kNameFieldLength) != 0)) {
    // The run goes another way than guessed: nothing more is read for it until it settles.
    prefetch_.drop_all();
    plan_.active = false;
  }
  if (!plan_.active && follows) {
    plan_.active = true;
    plan_.pattern = pattern;
    plan_.next = at + 1;
    plan_.added_any = false;
    plan_.window = 4;
  } else if (plan_.active) {
    if (plan_.generation != generation) {
      // The directory was read again: the positions are those of the new read.
      plan_.next = plan_.added_any ? index.lower_bound(plan_.last_added) : at + 1;
      if (plan_.added_any && plan_.next < index.entries().size() &&
          memcmp(index.entries()[plan_.next].name.chars, plan_.last_added.chars,
                 kNameFieldLength) == 0) {
        ++plan_.next;
      }
    }
    plan_.window = std::min(kPrefetchSlots, plan_.window * 2);
  }
  plan_.drive = drive;
  plan_.generation = generation;
  plan_.last_found = static_cast<int64_t>(at);
  if (!plan_.active) return;
  if (plan_.next <= at) plan_.next = at + 1;
  // Topped up once half the window is taken, so that the threads are woken once for several
  // files.
  size_t held = prefetch_.held();
  if (held > plan_.window / 2) return;
  const std::vector<DirectoryEntry>& entries = index.entries();
  // The names are queued together, under one lock of the threads' slots.
  std::array<const std::string*, kPrefetchSlots> names;
  std::array<size_t, kPrefetchSlots> positions;
  size_t count = 0;
  for (size_t at_next = plan_.next; at_next < entries.size() && held + count < plan_.window;
       ++at_next) {
    const DirectoryEntry& next = entries[at_next];
    // A file a find has looked at since the directory was read was passed already: a scan that
    // only looks (the files a list does not name) reads none of those again.
    if (next.size < 0 && name_matches(pattern, next.name)) {
      names[count] = &next.host_name;
      positions[count] = at_next;
      ++count;
    }
  }
  if (count == 0) {
    plan_.next = entries.size();
    return;
  }
  const size_t added = prefetch_.add(index.fd(), names.data(), count);
  if (added == 0) return;
  // Where the slots ran out, the next top-up goes on from the first name not queued.
  const size_t last = positions[added - 1];
  plan_.next = added == count && held + count < plan_.window ? entries.size() : last + 1;
  plan_.added_any = true;
  plan_.last_added = entries[last].name;
  prefetch_.wake();
}

void HostPlatform::drop_found_prefetched() {
  // Its buffer stays, to be handed back at the next take.
  found_prefetched_.valid = false;
}

void HostPlatform::drop_found_open() {
  if (found_open_.fd >= 0) ::close(found_open_.fd);
  found_open_.fd = -1;
}

bool HostPlatform::find_first(SearchRecord& record, SearchResult& found) {
  Service service(*this, false);
  DirectoryIndex* index = drive_index(record.spec.drive);
  return find_first_entry(index, record, [&](size_t at, const NameField& pattern) {
    return describe(*index, at, record.spec.drive, pattern, found);
  });
}

bool HostPlatform::find_next(SearchRecord& record, SearchResult& found) {
  Service service(*this, false);
  DirectoryIndex* index = drive_index(record.spec.drive);
  return find_next_entry(index, record, [&](size_t at, const NameField& pattern) {
    return describe(*index, at, record.spec.drive, pattern, found);
  });
}

// ---- reading ----

bool HostPlatform::open_for_reading(DriveNumber drive, const NameField& name, bool read_ahead,
                                    Handle& handle) {
  // The index as the last find left it: the logic opens the files its finds have just returned.
  // Either that find's open is taken over, or the open below checks what the name is now.
  const DirectoryEntry* entry = lookup(drive, name, false);
  if (entry == nullptr) {
    notes_.cannot(note_name(drive, field_to_host_name(name)), ENOENT);
    return false;
  }
  if (entry->unreadable) {
    notes_.cannot(note_name(drive, entry->host_name), "its directory entry could not be examined");
    return false;
  }
  OpenFile file{-1, drive, false, {}};
  if (found_prefetched_.valid && found_prefetched_.drive == drive &&
      found_prefetched_.host_name == entry->host_name && read_ahead) {
    // The find that returned this file took it, unchanged, from what was read ahead: it is
    // served from those bytes, with no descriptor.
    file.whole = true;
    file.bytes.swap(found_prefetched_.file.bytes);
    file.size_at_open = file.bytes.size();
    found_prefetched_.valid = false;
    do {
      handle = next_whole_handle_;
      next_whole_handle_ = next_whole_handle_ == INT32_MAX ? kFirstWholeHandle : handle + 1;
    } while (files_.count(handle) != 0);
    notes_.opened(handle, note_name(drive, entry->host_name), file.size_at_open);
    files_[handle] = std::move(file);
    return true;
  }
  drop_found_prefetched();
  if (found_open_.fd >= 0 && found_open_.drive == drive &&
      found_open_.host_name == entry->host_name) {
    // The find that returned this file opened it already.
    file.fd = found_open_.fd;
    file.size_at_open = found_open_.size;
    found_open_.fd = -1;
  } else {
    int fd = openat(drive_index(drive)->fd(), entry->host_name.c_str(), kOpenForReading);
    if (fd < 0) {
      notes_.cannot(note_name(drive, entry->host_name), errno);
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      notes_.cannot(note_name(drive, entry->host_name), "not a regular file");
      return false;
    }
    file.fd = fd;
    file.size_at_open = static_cast<FileSize>(st.st_size);
  }
  const int fd = file.fd;
  notes_.opened(fd, note_name(drive, entry->host_name), file.size_at_open);
  if (read_ahead && file.size_at_open >= kReadAheadThreshold) {
    // Without a thread (a process or memory limit) the file is read on this thread instead.
    try {
      file.ahead = std::make_unique<ReadAhead>(fd);
    } catch (const std::exception&) {
      file.ahead.reset();
    }
  }
  files_[fd] = std::move(file);
  handle = fd;
  return true;
}

bool HostPlatform::open_read(const char* path, Handle& handle) {
  Service service(*this, false);
  // On a terminal the entry's name is shown before its file is read, however long that takes.
  if (console_is_terminal_) flush_console();
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  return open_for_reading(drive, name, true, handle);
}

ReadResult HostPlatform::read(Handle handle, uint8_t* buffer, size_t count) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second.writing) return {false, 0};
  OpenFile& file = it->second;
  if (file.whole) {
    const size_t n = std::min(count, static_cast<size_t>(file.bytes.size() - file.offset));
    memcpy(buffer, file.bytes.data() + file.offset, n);
    file.offset += n;
    notes_.read(handle, static_cast<ssize_t>(n), 0);
    return {true, n};
  }
  if (file.ahead != nullptr) {
    ssize_t n = file.ahead->read(buffer, count);
    notes_.read(handle, n, 0);
    return n < 0 ? ReadResult{false, 0} : ReadResult{true, static_cast<size_t>(n)};
  }
  if (file.at_end) return {true, 0};
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(file.fd, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      notes_.read(handle, n, errno);
      return {false, 0};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    file.offset += static_cast<FileSize>(n);
    // A read that reaches the size the file had when it was opened has reached its end, as DOS
    // ends a file at the size it recorded at the open: neither this read nor the next one asks
    // the system again only to hear that nothing follows.
    if (file.offset == file.size_at_open) {
      file.at_end = true;
      break;
    }
  }
  notes_.read(handle, static_cast<ssize_t>(done), 0);
  return {true, done};
}

ReadView HostPlatform::read_in_place(Handle handle, uint8_t* buffer, size_t count) {
  {
    Service service(*this, false);
    auto it = files_.find(handle);
    if (it != files_.end() && it->second.whole) {
      // A small file read ahead whole: its bytes where they lie.
      OpenFile& file = it->second;
      const size_t n = std::min(count, static_cast<size_t>(file.bytes.size() - file.offset));
      const uint8_t* data = file.bytes.data() + file.offset;
      file.offset += n;
      notes_.read(handle, static_cast<ssize_t>(n), 0);
      return ReadView{true, n, data};
    }
    if (it != files_.end() && !it->second.writing && it->second.ahead != nullptr) {
      // A file read ahead hands out its bytes in the block they were read into: no copy.
      const uint8_t* data = buffer;
      ssize_t n = it->second.ahead->view(data, count);
      notes_.read(handle, n, 0);
      return n < 0 ? ReadView{false, 0, buffer} : ReadView{true, static_cast<size_t>(n), data};
    }
  }
  ReadResult r = read(handle, buffer, count);
  return ReadView{r.ok, r.count, buffer};
}

bool HostPlatform::open_record_file(RecordFile& file) {
  Service service(*this, false);
  const NameField name = upper_case(file.spec.name);
  if (!is_plain_name(name)) return false;
  // A list is read record by record, some kilobytes a call: no thread reads it ahead.
  if (!open_for_reading(file.spec.drive, name, false, file.handle)) return false;
  file.record = 0;
  return true;
}

RecordRead HostPlatform::read_record(RecordFile& file, uint8_t* dest) {
  Service service(*this, false);
  auto it = files_.find(file.handle);
  if (it == files_.end() || it->second.writing) return RecordRead::kFailed;
  OpenFile& open_file = it->second;
  return read_record_block(file, dest, open_file.records, open_file.records_at, kRecordBlockSize,
                           [&](FileSize at, uint8_t* into, size_t count) -> int64_t {
                             for (;;) {
                               ssize_t n = pread(open_file.fd, into, count, static_cast<off_t>(at));
                               if (n >= 0 || errno != EINTR) return n;
                             }
                           });
}

// ---- writing ----

bool HostPlatform::create(const char* path, Handle& handle) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  DirectoryIndex* index = drive_index(drive);
  if (index == nullptr) return false;

  int fd;
  bool unreadable_directory = false;
  std::string host_name;
  const DirectoryEntry* existing = lookup(drive, name, true, &unreadable_directory);
  // Without the directory, whether a case variant of the name exists is not known.
  if (unreadable_directory) {
    notes_.cannot(note_name(drive, field_to_host_name(name)), "its directory could not be read");
    return false;
  }
  if (existing != nullptr) {
    // Empty the file that has this DOS name, whatever its case, but never through a symbolic
    // link and never a read-only one.
    host_name = existing->host_name;
    struct stat st;
    if (fstatat(index->fd(), existing->host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      notes_.cannot(note_name(drive, host_name), errno);
      return false;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) {
      notes_.cannot(note_name(drive, host_name),
                    S_ISREG(st.st_mode) ? "the file is read-only" : "a link, never written through");
      return false;
    }
    fd = openat(index->fd(), host_name.c_str(),
                O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } else {
    // O_EXCL: whatever else has this exact host name (a directory, a dangling link) stays.
    host_name = field_to_host_name(name);
    fd = openat(index->fd(), host_name.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  }
  const int error = errno;
  index->invalidate();
  if (fd < 0) {
    notes_.cannot(note_name(drive, host_name), error);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    notes_.cannot(note_name(drive, host_name), "not a regular file");
    // A file this call made is not left behind for a create that failed.
    if (existing == nullptr) unlinkat(index->fd(), host_name.c_str(), 0);
    return false;
  }
  created_ = Created{true, drive, name, host_name, st.st_dev, st.st_ino};
  OpenFile file{fd, drive, true, {}};
  file.buffer.reserve(kWriteBufferSize);
  files_[fd] = std::move(file);
  handle = fd;
  return true;
}

// Writes out and drops the file's buffer. 0, or the error code of the failed or short write.
uint16_t HostPlatform::write_out(OpenFile& file) {
  uint16_t error = 0;
  size_t done = 0;
  while (done < file.buffer.size()) {
    const size_t wanted = file.buffer.size() - done;
    ssize_t n = ::write(file.fd, file.buffer.data() + done, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = write_error_code(errno);
      break;
    }
    if (static_cast<size_t>(n) < wanted) {
      error = kErrorDiskFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  file.buffer.clear();
  return error;
}

WriteResult HostPlatform::write(Handle handle, uint8_t byte) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || !it->second.writing) return {false, kErrorTransferArea};
  OpenFile& file = it->second;
  file.buffer.push_back(byte);
  if (file.buffer.size() < kWriteBufferSize) return {true, 0};
  uint16_t error = write_out(file);
  return {error == 0, error};
}

bool HostPlatform::close(Handle handle) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end()) return false;
  OpenFile& file = it->second;
  bool ok = true;
  if (file.writing) {
    if (write_out(file) != 0) ok = false;
    if (fsync(file.fd) != 0) ok = false;
  }
  file.ahead.reset();  // its thread reads the descriptor until it is stopped
  notes_.closed(handle);
  if (file.whole) {
    // The buffer goes back through the next take, or to the threads' spares.
    if (found_prefetched_.file.bytes.capacity() == 0) {
      found_prefetched_.file.bytes.swap(file.bytes);
    } else {
      prefetch_.recycle(std::move(file.bytes));
    }
  } else if (::close(file.fd) != 0) {
    ok = false;
  }
  files_.erase(it);
  return ok;
}

// ---- deleting and renaming ----

const std::string* HostPlatform::created_file(DriveNumber drive, const NameField& name) {
  if (!created_.valid || created_.drive != drive ||
      memcmp(created_.name.chars, name.chars, kNameFieldLength) != 0) {
    return nullptr;
  }
  DirectoryIndex* index = drive_index(drive);
  struct stat st;
  if (index == nullptr) return nullptr;
  // Gone, or another file by now: not ours. A look that fails otherwise leaves the name ours.
  if (fstatat(index->fd(), created_.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
          ? st.st_dev != created_.device || st.st_ino != created_.inode
          : errno == ENOENT) {
    return nullptr;
  }
  return &created_.host_name;
}

bool HostPlatform::remove(DriveNumber drive, const NameField& name) {
  DirectoryIndex* index = drive_index(drive);
  if (const std::string* created = created_file(drive, name)) {
    // The file this run created: deleted by the name it was created under, with no read of the
    // directory that could fail and leave it behind.
    bool ok = unlinkat(index->fd(), created->c_str(), 0) == 0;
    index->invalidate();
    if (ok) created_.valid = false;
    return ok;
  }
  const DirectoryEntry* entry = lookup(drive, name);
  if (entry == nullptr) return false;
  struct stat st;
  if (fstatat(index->fd(), entry->host_name.c_str(), &st, 0) != 0 || (st.st_mode & S_IWUSR) == 0) {
    return false;
  }
  bool ok = unlinkat(index->fd(), entry->host_name.c_str(), 0) == 0;
  index->invalidate();
  return ok;
}

bool HostPlatform::delete_path(const char* path) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  return remove(drive, name);
}

bool HostPlatform::delete_file(const FileSpec& spec) {
  Service service(*this, false);
  const NameField name = upper_case(spec.name);
  if (!is_plain_name(name)) return false;
  return remove(spec.drive, name);
}

bool HostPlatform::rename_file(const FileSpec& spec, const NameField& new_name) {
  Service service(*this, false);
  const NameField old_field = upper_case(spec.name);
  const NameField new_field = upper_case(new_name);
  if (!is_plain_name(old_field) || !is_plain_name(new_field)) return false;
  const DirectoryEntry* entry = lookup(spec.drive, old_field);
  if (entry == nullptr) return false;
  const std::string old_host = entry->host_name;
  // Any case variant of the new name that is a DOS file counts as the new name existing.
  if (lookup(spec.drive, new_field) != nullptr) return false;
  DirectoryIndex* index = drive_index(spec.drive);
  bool ok = rename_no_replace(index->fd(), old_host.c_str(), field_to_host_name(new_field).c_str());
  index->invalidate();
  return ok;
}

// Puts the new file in place with one rename that replaces the old one, so that the name holds the
// old file or the new one at every instant, then makes the directory durable. The old file is the
// DOS file of that name, whatever its case; it is replaced only when it is a writable file.
ReplaceResult HostPlatform::replace_file(const FileSpec& spec, const NameField& new_name) {
  Service service(*this, false);
  const NameField old_field = upper_case(spec.name);
  const NameField new_field = upper_case(new_name);
  DirectoryIndex* index = drive_index(spec.drive);
  if (!is_plain_name(old_field) || !is_plain_name(new_field) || index == nullptr) {
    return ReplaceResult::kFailed;
  }
  std::string from;
  if (const std::string* created = created_file(spec.drive, old_field)) {
    from = *created;
  } else if (const DirectoryEntry* entry = lookup(spec.drive, old_field)) {
    from = entry->host_name;
  } else {
    return ReplaceResult::kFailed;
  }
  bool unreadable_directory = false;
  const DirectoryEntry* target = lookup(spec.drive, new_field, true, &unreadable_directory);
  if (unreadable_directory) return ReplaceResult::kFailed;

  const int dir = index->fd();
  std::string to;
  struct stat st;
  bool ok;
  if (target != nullptr) {
    to = target->host_name;
    // Through a link, as the DOS view sees the file; the rename replaces the link itself.
    if (fstatat(dir, to.c_str(), &st, 0) != 0) return ReplaceResult::kFailed;
    if (!S_ISREG(st.st_mode)) return ReplaceResult::kNotAFile;
    if ((st.st_mode & S_IWUSR) == 0) return ReplaceResult::kReadOnly;
    ok = renameat(dir, from.c_str(), dir, to.c_str()) == 0;
  } else {
    // No DOS file of that name: what has the exact host name (a directory, a FIFO, a dangling
    // link) is not replaced.
    to = field_to_host_name(new_field);
    if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ReplaceResult::kNotAFile;
    ok = rename_no_replace(dir, from.c_str(), to.c_str());
  }
  const int rename_error = errno;
  index->invalidate();
  if (!ok) {
    report_host_failure((from + " not renamed to " + to).c_str(), rename_error);
    return ReplaceResult::kFailed;
  }
  if (created_.valid && created_.host_name == from) created_.valid = false;
  // The rename is in the directory: until the directory is on disk, a power loss can undo it. A
  // file system that cannot flush a directory (EINVAL, ENOTSUP) has nothing there to flush.
  if (fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP) {
    report_host_failure("directory not flushed to disk", errno);
  }
  // Where only a hard link could put the file in place, the old name may still be there.
  if (fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      unlinkat(dir, from.c_str(), 0) != 0) {
    report_host_failure((to + " is in place, " + from + " not removed").c_str(), errno);
  }
  return ReplaceResult::kReplaced;
}

// ---- break and termination ----

void HostPlatform::set_break_handler(BreakHandler* handler) {
  Service service(*this, false);
  break_handler_ = handler;
}

void HostPlatform::set_break_checking(bool on) {
  Service service(*this, false);
  break_checking_ = on;
}

void HostPlatform::terminate(uint8_t status) {
  // No break check here: the process is ending anyway.
  // The run's last line has no line end of its own; on a terminal, and with --lf, one is added
  // so that the shell's prompt, or the last line a reader gets, stands on a line of its own.
  if ((lf_line_ends_ || console_is_terminal_) && last_console_char_ != '\n') {
    if (!lf_line_ends_) console_put('\r');
    console_put('\n');
  }
  flush_console();
  if (command_line_.first.name.chars[0] != ' ') {
    // A list-making run: say how many files of the pattern's directory it could not see.
    const DriveNumber drive = command_line_.first.drive;
    if (DirectoryIndex* index = drive_index(drive)) {
      notes_.add(unseen_files_message(index->unseen(), drive == 0 ? "" : directories_[drive]));
    }
  }
  notes_.ending();
  // A run whose report or list could not be made as the console says did not do all it was asked.
  if (host_failed_ && status == 0) status = 1;
  _exit(status);
}

}  // namespace tally
