// A FAT volume as a read-only file source. Directories are read whole when first listed and kept
// while the run lasts (one directory's entries each); files are read along their cluster chains,
// each chain checked whole at the file's first read, so that a damaged file fails before any of
// its bytes are given.
#include "platform/image/fat_source.h"

#include <ctype.h>

namespace tally {
namespace {

// Every damage found in the volume is reported as kOther, carrying the volume's own reason text.
SourceError damaged(const std::string& reason) { return SourceError{Failure::kOther, reason}; }

// Compares byte by byte through toupper. The cast to unsigned char keeps negative char values out
// of toupper.
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "." and ".." entries are passed over while walking a path, because the walk resolves "." and
// ".." through its own trail of clusters instead.
bool is_dot_entry(const FatEntry& entry) { return entry.name == "." || entry.name == ".."; }

// `volume` carries the directory's number and `file` the entry's index in that directory's
// entries. open_file uses this index to find the entry again.
FileFacts facts_of(const FatEntry& entry, int directory, size_t at) {
  FileFacts facts;
  facts.directory = (entry.attributes & kFatDirectory) != 0;
  facts.regular = !facts.directory;
  facts.read_only = (entry.attributes & kFatReadOnly) != 0;
  facts.size = facts.regular ? entry.size : 0;
  facts.volume = static_cast<uint64_t>(directory);
  facts.file = at;
  return facts;
}

}  // namespace

// FatVolume::open gets a reference to the reader. Moving the unique_ptr afterwards leaves the
// reader where it is, so that reference stays good. `bytes_` is declared before `volume_`, so the
// volume is destroyed first.
std::unique_ptr<FatSource> FatSource::open(std::unique_ptr<ByteReader> bytes, std::string& reason) {
  std::unique_ptr<FatVolume> volume = FatVolume::open(*bytes, reason);
  if (volume == nullptr) return nullptr;
  return std::unique_ptr<FatSource>(new FatSource(std::move(bytes), std::move(volume)));
}

// On failure the entries are cleared and `loaded` stays false, so a partly read directory is never
// listed and the next call reads it again.
bool FatSource::load(Directory& directory, SourceError& error) {
  if (directory.loaded) return true;
  std::string reason;
  if (!volume_->read_directory(directory.cluster, directory.entries, reason)) {
    directory.entries.clear();
    error = damaged(reason);
    return false;
  }
  directory.loaded = true;
  return true;
}

int FatSource::open_directory(const std::string& path, SourceError& error) {
  for (size_t i = 0; i < directories_.size(); ++i) {
    // Reuse needs the very same path string. "UTILS", "utils" and "UTILS/" each get their own
    // number.
    if (!directories_[i].closed && directories_[i].path == path) return static_cast<int>(i);
  }
  // The path is followed from the root, one directory read at a time; the clusters of the
  // directories passed are kept, so that a directory that contains itself is told.
  std::vector<uint32_t> trail{volume_->root_cluster()};
  size_t start = 0;
  // Splits at '/' or '\'. The `<=` lets a last part with no separator after it be taken. For
  // "A/B": "A" is taken with start becoming 2, then "B" with start becoming 4, which ends the
  // loop.
  while (start <= path.size()) {
    size_t stop = path.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = path.size();
    const std::string part = path.substr(start, stop - start);
    start = stop + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root.
      if (trail.size() > 1) trail.pop_back();
      continue;
    }
    // The directory passed through is read into a temporary that is not kept. Each walk therefore
    // reads every directory on the path from disk again.
    Directory here;
    here.cluster = trail.back();
    if (!load(here, error)) return -1;
    const FatEntry* found = nullptr;
    for (const FatEntry& entry : here.entries) {
      if ((entry.attributes & kFatDirectory) != 0 && !is_dot_entry(entry) &&
          same_name(entry.name, part)) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) {
      error = SourceError{Failure::kGone, "no such directory in the disk image"};
      return -1;
    }
    for (uint32_t passed : trail) {
      if (found->first_cluster == passed) {
        error = damaged("a directory contains itself");
        return -1;
      }
    }
    // Keeps the next step's read_directory and the trail within the data region.
    if (!volume_->valid_cluster(found->first_cluster)) {
      error = damaged("a directory's cluster is not on the volume");
      return -1;
    }
    trail.push_back(found->first_cluster);
  }
  // The new directory is only recorded here. Its entries are read at its first list or look.
  Directory directory;
  directory.path = path;
  directory.cluster = trail.back();
  directories_.push_back(std::move(directory));
  return static_cast<int>(directories_.size() - 1);
}

int FatSource::open_subdirectory(int parent, const std::string& name, SourceError& error) {
  const std::string& path = directories_.at(static_cast<size_t>(parent)).path;
  // Adds a '/' unless the parent is the root "" or already ends in '/'.
  return open_directory(path + (path.empty() || path.back() == '/' ? "" : "/") + name, error);
}

void FatSource::close_directory(int directory) {
  // The slot stays in the vector, so no other directory's number moves. The swap with an empty
  // vector frees the entries' memory.
  Directory& d = directories_.at(static_cast<size_t>(directory));
  d.closed = true;
  d.loaded = false;
  std::vector<FatEntry>().swap(d.entries);
}

bool FatSource::list(int directory, ListingSink& sink, SourceError& error) {
  Directory& d = directories_.at(static_cast<size_t>(directory));
  if (!load(d, error)) return false;
  // Entries come out in their order on disk, as take_entries stored them.
  for (const FatEntry& entry : d.entries) {
    ListedKind kind = ListedKind::kFile;
    if ((entry.attributes & kFatDirectory) != 0) {
      kind = ListedKind::kDirectory;
    } else if ((entry.attributes & (kFatHidden | kFatSystem)) != 0) {
      kind = ListedKind::kHidden;  // a DOS search for normal files passes over it
    }
    sink.entry(entry.name.c_str(), kind);
  }
  return true;
}

// Matches the stored 8.3 name exactly. Only open_directory's path walk ignores case. The pointer
// is good until the directory is closed.
const FatEntry* FatSource::entry_named(int directory, const std::string& name, SourceError& error) {
  Directory& d = directories_.at(static_cast<size_t>(directory));
  if (!load(d, error)) return nullptr;
  for (const FatEntry& entry : d.entries) {
    if (entry.name == name) return &entry;
  }
  error = SourceError{Failure::kGone, "No such file or directory"};
  return nullptr;
}

// The `follow` flag is ignored.
bool FatSource::look(int directory, const std::string& name, bool, FileFacts& facts,
                     SourceError& error) {
  const FatEntry* entry = entry_named(directory, name, error);
  if (entry == nullptr) return false;
  const Directory& d = directories_[static_cast<size_t>(directory)];
  // The entry's index comes from its distance to the start of the vector.
  facts = facts_of(*entry, directory, static_cast<size_t>(entry - d.entries.data()));
  return true;
}

bool FatSource::open_file(int directory, const std::string& name, ReadKind, SourceFile& file,
                          FileFacts& facts, SourceError& error) {
  if (!look(directory, name, true, facts, error)) return false;
  const FatEntry& entry = directories_[static_cast<size_t>(directory)].entries[facts.file];
  OpenFat open;
  open.first_cluster = entry.first_cluster;
  open.size = facts.regular ? entry.size : 0;
  // Handles count up from 0 and are never reused.
  file = next_file_++;
  files_.emplace(file, open);
  return true;
}

int64_t FatSource::read_from(OpenFat& file, uint64_t at, uint8_t* into, size_t count,
                             SourceError& error) {
  std::string reason;
  // The whole chain is checked once, before any byte is given. A damaged file therefore fails at
  // its first read and never part way through.
  if (!file.checked) {
    if (!volume_->check_file_chain(file.first_cluster, file.size, reason)) {
      error = damaged(reason);
      return -1;
    }
    file.checked = true;
  }
  // At or past the end of the file, 0 bytes are returned. A read that would pass the end is cut
  // short.
  if (at >= file.size) return 0;
  if (count > file.size - at) count = static_cast<size_t>(file.size - at);
  const uint64_t cluster_bytes = volume_->cluster_bytes();
  // The cursor can only move forward along the chain. A read that starts before the cursor's
  // cluster, or a file never read (cluster 0), starts again from the first cluster.
  if (file.cluster == 0 || at < file.cluster_start) {
    file.cluster = file.first_cluster;
    file.cluster_start = 0;
  }
  // Follows the chain one cluster at a time; false at an end or a damaged entry.
  auto advance = [&]() {
    uint32_t next = 0;
    bool end = false;
    if (!volume_->next_cluster(file.cluster, next, end, reason) || end) {
      if (end) reason = "the file's size runs past the end of its cluster chain";
      return false;
    }
    file.cluster = next;
    file.cluster_start += cluster_bytes;
    return true;
  };
  size_t done = 0;
  while (done < count) {
    const uint64_t position = at + done;
    // For example, with 4096-byte clusters, position 9000 and the cursor at start 0, two advances
    // leave cluster_start at 8192.
    while (position >= file.cluster_start + cluster_bytes) {
      if (!advance()) {
        error = damaged(reason);
        return -1;
      }
    }
    // Clusters that follow one another on disk are read in one go.
    const uint32_t first = file.cluster;
    const uint32_t offset = static_cast<uint32_t>(position - file.cluster_start);
    // A run starts as the rest of the current cluster. Whole clusters are added while the next
    // cluster number is the current one plus 1. A chain end, an error or a jump ends the run, and
    // the outer loop handles what follows.
    uint64_t run = cluster_bytes - offset;
    while (run < count - done) {
      uint32_t next = 0;
      bool end = false;
      if (!volume_->next_cluster(file.cluster, next, end, reason) || end ||
          next != file.cluster + 1) {
        break;
      }
      file.cluster = next;
      file.cluster_start += cluster_bytes;
      run += cluster_bytes;
    }
    const size_t n = run < count - done ? static_cast<size_t>(run) : count - done;
    if (!volume_->read_cluster_bytes(first, offset, into + done, n, reason)) {
      error = damaged(reason);
      return -1;
    }
    done += n;
  }
  return static_cast<int64_t>(done);
}

int64_t FatSource::read(SourceFile file, uint8_t* into, size_t count, SourceError& error) {
  auto it = files_.find(file);
  if (it == files_.end()) {
    error = SourceError{Failure::kBadHandle, "Bad file descriptor"};
    return -1;
  }
  // `read` uses and moves the stored position. `read_at` leaves it alone but shares the chain
  // cursor.
  const int64_t n = read_from(it->second, it->second.position, into, count, error);
  if (n > 0) it->second.position += static_cast<uint64_t>(n);
  return n;
}

int64_t FatSource::read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                           SourceError& error) {
  auto it = files_.find(file);
  if (it == files_.end()) {
    error = SourceError{Failure::kBadHandle, "Bad file descriptor"};
    return -1;
  }
  return read_from(it->second, at, into, count, error);
}

bool FatSource::close_file(SourceFile file, SourceError&) {
  // Closing an unknown handle also succeeds.
  files_.erase(file);
  return true;
}

}  // namespace tally
