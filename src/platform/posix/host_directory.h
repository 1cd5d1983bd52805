// The DOS view of one host directory: its DOS files in directory order, with a lookup by name.
#ifndef TALLY_PLATFORM_HOST_DIRECTORY_H
#define TALLY_PLATFORM_HOST_DIRECTORY_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host/host_notes.h"
#include "platform/platform.h"

namespace tally {

// One DOS file of a directory: its DOS name, the host name it has on disk, and its size once a
// find has looked (-1 before). A file the find could not look at (an I/O error, not its absence)
// is `unreadable`: it is found, and its open fails.
struct DirectoryEntry {
  NameField name;
  std::string host_name;
  int64_t size = -1;
  bool unreadable = false;
};

// The DOS files of a directory, read once and kept until the directory changes. An index that
// belongs to no directory (an unmapped drive) is empty. Positions are indexes into `entries()`.
class DirectoryIndex {
 public:
  // `directory_fd` is an open directory the index reads and the caller keeps open; -1: no directory.
  explicit DirectoryIndex(int directory_fd) : fd_(directory_fd) {}
  ~DirectoryIndex();
  DirectoryIndex(const DirectoryIndex&) = delete;
  DirectoryIndex& operator=(const DirectoryIndex&) = delete;

  int fd() const { return fd_; }

  // Reads the directory if it has not been read, has changed since it was read, or could not be
  // read last time. False: it could not be read now.
  bool refresh();

  // The last read of the directory failed: the entries are empty, and no answer about any name.
  bool failed() const { return failed_; }

  // Drops what was read, so that the next use reads the directory again. The program calls it
  // after it created, deleted or renamed a file there.
  void invalidate() { loaded_ = false; }

  // The entries in ascending order of their NameField. Read first if never read; empty when the
  // read failed.
  const std::vector<DirectoryEntry>& entries();
  DirectoryEntry& entry(size_t at) { return entries_[at]; }

  // The position of the file named exactly `name` (upper case), or -1.
  int64_t find(const NameField& name);

  // The position where `name` sorts: the first entry not below it.
  size_t lower_bound(const NameField& name);

  // Counts the reads of the directory: positions from one read hold until the next.
  uint64_t generation() const { return generation_; }

  // The files the last read found and could not take as DOS files.
  const UnseenFiles& unseen() const { return unseen_; }

  // The system reports the directory's changes to the index; until then its timestamps tell.
  bool watching() const { return watch_fd_ >= 0; }

 private:
  void read();
  bool changed_since_read() const;
  // Where the system can report each change of a directory as it happens, the index asks it to,
  // once the directory is seen changing: then a change shows without doubt, however soon after a
  // read it came. Until then, and where there are no reports, the directory's timestamps tell.
  void start_watching();
  bool changes_reported();

  int fd_;
  int watch_fd_ = -1;      // the change reports, once watching; -1: timestamps tell
  long reports_seen_ = 0;  // the count of signalled reports when the watch was last read
  bool watch_tried_ = false;
  uint32_t looks_ = 0;     // looks at the timestamps since the index was made, while not watching
  bool loaded_ = false;
  uint64_t generation_ = 0;
  bool failed_ = false;
  // The directory may have changed in the same clock tick as it was read; its timestamps would
  // not show it, so the next refresh reads it again.
  bool racy_ = false;
  struct timespec modified_{};
  struct timespec changed_{};
  std::vector<DirectoryEntry> entries_;
  UnseenFiles unseen_;
  std::unordered_map<std::string_view, uint32_t> by_name_;
  size_t last_found_ = 0;  // where `find` found a name last: where it looks first
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_DIRECTORY_H
