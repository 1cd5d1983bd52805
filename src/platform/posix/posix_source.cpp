// The files of a POSIX system as a file source. Every call is relative to an open directory, so
// that a directory renamed or replaced meanwhile is not followed by name.
#include "platform/posix/posix_source.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "platform/posix/host_directory.h"
#include "platform/posix/posix_system.h"

namespace tally {

namespace {

// O_NONBLOCK: should a name have become a FIFO since the directory was read, the open must not
// wait for a writer; the check that follows every open then refuses it.
constexpr int kOpenForReading = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

FileFacts facts_of(const struct stat& st) {
  FileFacts facts;
  facts.regular = S_ISREG(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.link = S_ISLNK(st.st_mode);
  facts.read_only = (st.st_mode & S_IWUSR) == 0;
  facts.size = st.st_size < 0 ? 0 : static_cast<FileSize>(st.st_size);
  facts.volume = static_cast<uint64_t>(st.st_dev);
  facts.file = static_cast<uint64_t>(st.st_ino);
  return facts;
}

bool fail(SourceError& error, int code) {
  error = posix_error(code);
  return false;
}

// What the listing says of an entry. Where the file system does not say, one look at the entry
// itself (not where it leads) tells.
ListedKind listed_kind(int dir_fd, const struct dirent& d) {
  unsigned char type = d.d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ListedKind::kLink;
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
  }
  switch (type) {
    case DT_REG:
      return ListedKind::kFile;
    case DT_DIR:
      return ListedKind::kDirectory;
    case DT_LNK:
      return ListedKind::kLink;
    default:
      return ListedKind::kOther;
  }
}

}  // namespace

PosixSource::~PosixSource() {
  for (auto& [device, fd] : deferred_syncs_) ::close(fd);
  prefetch_.stop();  // its threads use the directories' descriptors
  for (auto& [number, file] : files_) {
    file.ahead.reset();
    if (file.fd >= 0) ::close(file.fd);
  }
}

int PosixSource::directory_fd(int directory) const {
  if (directory < 0 || static_cast<size_t>(directory) >= directories_.size() ||
      directories_[static_cast<size_t>(directory)] == nullptr) {
    return -1;
  }
  return directories_[static_cast<size_t>(directory)]->fd();
}

int PosixSource::open_directory(const std::string& path, SourceError& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = posix_error(errno);
    return -1;
  }
  return keep_directory(fd);
}

int PosixSource::open_subdirectory(int parent, const std::string& name, SourceError& error) {
  if (next_.directory >= 0) {
    // Opened ahead, when the walk said it would come here next: given while the name still
    // leads to that very directory (not, say, to a link swapped in since).
    struct stat named;
    struct stat opened;
    if (next_.parent == parent && next_.name == name &&
        fstatat(directory_fd(parent), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(directory_fd(next_.directory), &opened) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      entered_ = std::move(next_);  // an earlier one is the walk's to close
      next_ = NextDirectory{};
      return entered_.directory;
    }
    drop_next_directory();
  }
  // O_NOFOLLOW with O_DIRECTORY: a name swapped for a link since it was listed is refused.
  int fd = openat(directory_fd(parent), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = posix_error(errno);
    // A link where a directory was: "not a directory", not "too many levels of links".
    if (errno == ELOOP) error.reason = strerror(ENOTDIR);
    return -1;
  }
  return keep_directory(fd);
}

int PosixSource::keep_directory(int fd) {
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i] == nullptr) {
      directories_[i] = std::make_unique<DirectoryWatch>(fd);
      return static_cast<int>(i);
    }
  }
  directories_.push_back(std::make_unique<DirectoryWatch>(fd));
  return static_cast<int>(directories_.size() - 1);
}

void PosixSource::close_directory(int directory) {
  if (directory < 0 || static_cast<size_t>(directory) >= directories_.size()) return;
  // Nothing read ahead may go on using the descriptor, nor a plan name a number given anew.
  prefetch_.forget(directory_fd(directory));
  if (plan_.directory == directory) {
    // A plan gone on into the walk's next directory carries on there; its positions here are
    // of no more use.
    if ((next_.added_any && next_.directory != directory) ||
        (entered_.added_any && entered_.directory != directory)) {
      plan_.directory = -1;
      plan_.last_found = -1;
    } else {
      plan_ = PrefetchPlan{};
    }
  }
  if (found_prefetched_.directory == directory) found_prefetched_.valid = false;
  if (next_.directory == directory) next_ = NextDirectory{};
  if (entered_.directory == directory) entered_ = NextDirectory{};
  directories_[static_cast<size_t>(directory)].reset();
}

bool PosixSource::list(int directory, ListingSink& sink, SourceError& error) {
  DirectoryWatch& watch = *directories_[static_cast<size_t>(directory)];
  watch.before_listing();
  // A descriptor of its own, so that the stream's position and close leave the directory's alone.
  int list_fd = openat(watch.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail(error, errno);
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(list_fd);
    return fail(error, code);
  }
  for (;;) {
    errno = 0;
    const struct dirent* d = readdir(dir);
    if (d == nullptr) {
      // The end of the directory, or a read that failed: only errno tells them apart.
      const int code = errno;
      closedir(dir);
      return code == 0 || fail(error, code);
    }
    sink.entry(d->d_name, listed_kind(watch.fd(), *d));
  }
}

bool PosixSource::changed(int directory) {
  return directories_[static_cast<size_t>(directory)]->changed();
}

bool PosixSource::look(int directory, const std::string& name, bool follow, FileFacts& facts,
                       SourceError& error) {
  struct stat st;
  if (fstatat(directory_fd(directory), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(error, errno);
  }
  facts = facts_of(st);
  return true;
}

// ---- reading ----

PosixSource::File* PosixSource::file_of(SourceFile file) {
  auto it = files_.find(file);
  return it == files_.end() ? nullptr : &it->second;
}

SourceFile PosixSource::add(File file) {
  const SourceFile number = next_file_++;
  files_.emplace(number, std::move(file));
  return number;
}

bool PosixSource::open_file(int directory, const std::string& name, ReadKind kind,
                            SourceFile& file, FileFacts& facts, SourceError& error) {
  if (kind == ReadKind::kExamine && found_prefetched_.valid &&
      found_prefetched_.directory == directory && found_prefetched_.host_name == name) {
    // The find that came to this file took it, unchanged, from what was read ahead: it is served
    // from those bytes, with no descriptor.
    File whole;
    whole.whole = true;
    whole.bytes.swap(found_prefetched_.file.bytes);
    whole.crc = found_prefetched_.file.crc;
    found_prefetched_.valid = false;
    facts = facts_of(found_prefetched_.now);
    facts.size = whole.bytes.size();
    file = add(std::move(whole));
    return true;
  }
  found_prefetched_.valid = false;  // its buffer stays, to be handed back at the next take
  int fd = openat(directory_fd(directory), name.c_str(), kOpenForReading);
  if (fd < 0) return fail(error, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(error, code);
  }
  facts = facts_of(st);
  File opened;
  opened.fd = fd;
  file = add(std::move(opened));
  return true;
}

void PosixSource::will_read(SourceFile number, FileSize size) {
  File* file = file_of(number);
  if (file != nullptr && file->whole) ++copies_served_;
  if (file == nullptr || file->whole || file->ahead != nullptr || size < kReadAheadThreshold) {
    return;
  }
  // Without a thread (a process or memory limit) the file is read on this thread instead.
  try {
    file->ahead = std::make_unique<ReadAhead>(file->fd);
  } catch (const std::exception&) {
    file->ahead.reset();
  }
}

bool PosixSource::known_crc(SourceFile number, uint16_t& crc) {
  // A file served from what was read ahead: its thread computed the CRC of exactly these bytes.
  const File* file = file_of(number);
  if (file == nullptr || !file->whole || file->offset != 0) return false;
  crc = file->crc;
  return true;
}

int64_t PosixSource::read(SourceFile number, uint8_t* into, size_t count, SourceError& error) {
  File* file = file_of(number);
  if (file == nullptr) return fail(error, EBADF) ? 0 : -1;
  if (file->whole) {
    const size_t n = std::min(count, file->bytes.size() - file->offset);
    memcpy(into, file->bytes.data() + file->offset, n);
    file->offset += n;
    return static_cast<int64_t>(n);
  }
  if (file->ahead != nullptr) return file->ahead->read(into, count);  // -1: no reason to give
  for (;;) {
    ssize_t n = ::read(file->fd, into, count);
    if (n >= 0) return n;
    if (errno != EINTR) return fail(error, errno) ? 0 : -1;
  }
}

int64_t PosixSource::view(SourceFile number, uint8_t* into, size_t count, const uint8_t*& data,
                          SourceError& error) {
  File* file = file_of(number);
  if (file != nullptr && file->whole) {
    // A small file read ahead whole: its bytes where they lie.
    const size_t n = std::min(count, file->bytes.size() - file->offset);
    data = file->bytes.data() + file->offset;
    file->offset += n;
    return static_cast<int64_t>(n);
  }
  if (file != nullptr && file->ahead != nullptr) {
    // A file read ahead hands out its bytes in the block they were read into: no copy.
    data = into;
    return file->ahead->view(data, count);
  }
  data = into;
  return read(number, into, count, error);
}

int64_t PosixSource::read_at(SourceFile number, FileSize at, uint8_t* into, size_t count,
                             SourceError& error) {
  File* file = file_of(number);
  if (file == nullptr) return fail(error, EBADF) ? 0 : -1;
  if (file->whole) {
    if (at >= file->bytes.size()) return 0;
    const size_t n = std::min(count, static_cast<size_t>(file->bytes.size() - at));
    memcpy(into, file->bytes.data() + at, n);
    return static_cast<int64_t>(n);
  }
  for (;;) {
    ssize_t n = pread(file->fd, into, count, static_cast<off_t>(at));
    if (n >= 0) return n;
    if (errno != EINTR) return fail(error, errno) ? 0 : -1;
  }
}

bool PosixSource::close_file(SourceFile number, SourceError& error) {
  auto it = files_.find(number);
  if (it == files_.end()) return fail(error, EBADF);
  File& file = it->second;
  bool ok = true;
  file.ahead.reset();  // its thread reads the descriptor until it is stopped
  if (file.whole) {
    // The buffer goes back through the next take, or to the threads' spares.
    if (found_prefetched_.file.bytes.capacity() == 0) {
      found_prefetched_.file.bytes.swap(file.bytes);
    } else {
      prefetch_.recycle(std::move(file.bytes));
    }
  } else if (::close(file.fd) != 0) {
    ok = fail(error, errno);
  }
  files_.erase(it);
  return ok;
}

// ---- writing ----

bool PosixSource::create(int directory, const std::string& name, bool truncate,
                         SourceFile& file, FileFacts& facts, SourceError& error) {
  // O_NOFOLLOW: never through a link. O_EXCL: whatever else has this exact name stays.
  const int flags = truncate ? O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK
                             : O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = openat(directory_fd(directory), name.c_str(), flags, 0666);
  if (fd < 0) return fail(error, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    facts = FileFacts{};  // not known to be a file: the caller refuses it
  } else {
    facts = facts_of(st);
  }
  File opened;
  opened.fd = fd;
  file = add(std::move(opened));
  return true;
}

int64_t PosixSource::write(SourceFile number, const uint8_t* bytes, size_t count,
                           SourceError& error) {
  File* file = file_of(number);
  if (file == nullptr) return fail(error, EBADF) ? 0 : -1;
  for (;;) {
    ssize_t n = ::write(file->fd, bytes, count);
    if (n >= 0) return n;
    if (errno != EINTR) return fail(error, errno) ? 0 : -1;
  }
}

bool PosixSource::sync(SourceFile number, SourceError& error) {
  File* file = file_of(number);
  if (file == nullptr) return fail(error, EBADF);
  return fsync(file->fd) == 0 || fail(error, errno);
}

// Renames without ever replacing `to`. The atomic call where the file system has it; otherwise a
// hard link, which fails when `to` exists; otherwise a check just before a plain rename. With the
// link made, the file is in place under `to` even if `from` cannot be removed: `to` is never
// removed again, since it may be the only complete copy.
bool PosixSource::rename_new(int directory, const std::string& from, const std::string& to,
                             SourceError& error) {
  const int dir_fd = directory_fd(directory);
#ifdef RENAME_NOREPLACE
  if (renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(error, errno);
#endif
  if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0) {
    unlinkat(dir_fd, from.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return fail(error, EEXIST);
  struct stat st;
  if (fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(error, EEXIST);
  if (errno != ENOENT) return fail(error, errno);
  return renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 || fail(error, errno);
}

bool PosixSource::replace(int directory, const std::string& from, const std::string& to,
                          SourceError& error) {
  const int dir_fd = directory_fd(directory);
  return renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 || fail(error, errno);
}

bool PosixSource::remove(int directory, const std::string& name, SourceError& error) {
  return unlinkat(directory_fd(directory), name.c_str(), 0) == 0 || fail(error, errno);
}

int PosixSource::hold_directory(int directory, SourceError& error) {
  const int fd = fcntl(directory_fd(directory), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    fail(error, errno);
    return -1;
  }
  return keep_directory(fd);
}

bool PosixSource::sync_directory(int directory, SourceError& error) {
  // A file system that cannot flush a directory (EINVAL, ENOTSUP) has nothing there to flush.
  if (fsync(directory_fd(directory)) == 0 || errno == EINVAL || errno == ENOTSUP) return true;
  return fail(error, errno);
}

}  // namespace tally

namespace tally {

bool PosixSource::defer_sync(int directory, SourceError& error) {
  struct stat st;
  const int fd = directory_fd(directory);
  if (fstat(fd, &st) != 0) return sync_directory(directory, error);
  const uint64_t device = static_cast<uint64_t>(st.st_dev);
  if (deferred_syncs_.count(device) != 0) return true;
  const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return sync_directory(directory, error);
  deferred_syncs_.emplace(device, kept);
  return true;
}

// One flush of each file system holds every rename made there since: cheaper by far than a flush
// of each directory, where a walk puts a list in place in each of a thousand directories.
bool PosixSource::sync_deferred(SourceError& error) {
  bool ok = true;
  for (auto& [device, fd] : deferred_syncs_) {
#ifdef __linux__
    const bool synced = syncfs(fd) == 0;
#else
    const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
#endif
    if (!synced && ok) {
      error = posix_error(errno);
      ok = false;
    }
    ::close(fd);
  }
  deferred_syncs_.clear();
  return ok;
}

}  // namespace tally
