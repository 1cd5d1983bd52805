// The DOS view of one directory of a file source: which of its entries are DOS files, case
// variants settled, in directory order, with a lookup by name. The same on every source.
#ifndef TALLY_PLATFORM_HOST_DIRECTORY_INDEX_H
#define TALLY_PLATFORM_HOST_DIRECTORY_INDEX_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host/file_source.h"
#include "platform/host/host_notes.h"
#include "platform/platform.h"

namespace tally {

// One DOS file of a directory: its DOS name, the name it has on its source, and its size once a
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
  // `directory` is the source's number of an open directory; -1: no directory.
  DirectoryIndex(FileSource& source, int directory) : source_(source), directory_(directory) {}
  DirectoryIndex(const DirectoryIndex&) = delete;
  DirectoryIndex& operator=(const DirectoryIndex&) = delete;

  int directory() const { return directory_; }
  bool present() const { return directory_ >= 0 || unopened_; }

  // The directory could not even be opened, for `error`: every read of it fails.
  void set_unopened(const SourceError& error) {
    unopened_ = true;
    failed_ = true;
    loaded_ = true;
    failure_ = error;
  }

  // Reads the directory if it has not been read, has changed since it was read, or could not be
  // read last time. False: it could not be read now.
  bool refresh();

  // The last read of the directory failed: the entries are empty, and no answer about any name.
  bool failed() const { return failed_; }
  // Why the last read failed.
  const SourceError& failure() const { return failure_; }

  // Drops what was read, so that the next use reads the directory again. The program calls it
  // after it created, deleted or renamed a file there.
  void invalidate() { loaded_ = false; }

  // The entries in directory order. Read first if never read; empty when the read failed.
  const std::vector<DirectoryEntry>& entries();
  DirectoryEntry& entry(size_t at) { return entries_[at]; }

  // The position of the file named exactly `name` (upper case), or -1.
  int64_t find(const NameField& name);

  // The position where `name` would stand: the first entry not below it in NameField order, or
  // the end where the source keeps an order of its own.
  size_t lower_bound(const NameField& name);

  // Counts the reads of the directory: positions from one read hold until the next.
  uint64_t generation() const { return generation_; }

  // The files the last read found and could not take as DOS files.
  const UnseenFiles& unseen() const { return unseen_; }

  // The names of the directories the last read found in the directory (not links to
  // directories, nor names starting with a dot), in the order of the listing.
  const std::vector<std::string>& subdirectories() const { return subdirectories_; }

 private:
  class Reader;
  void read();

  FileSource& source_;
  int directory_;
  bool unopened_ = false;
  bool loaded_ = false;
  uint64_t generation_ = 0;
  bool failed_ = false;
  SourceError failure_;
  std::vector<DirectoryEntry> entries_;
  std::vector<std::string> subdirectories_;
  UnseenFiles unseen_;
  std::unordered_map<std::string_view, uint32_t> by_name_;
  size_t last_found_ = 0;  // where `find` found a name last: where it looks first
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_DIRECTORY_INDEX_H
