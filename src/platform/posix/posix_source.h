// The files of a POSIX system as a file source: directories opened once and read with readdir,
// files read with read and pread, and written, renamed and deleted relative to their directory.
// Small files a run is about to open are read ahead on threads, and large ones on a thread of
// their own, behind the reads.
#ifndef TALLY_PLATFORM_POSIX_POSIX_SOURCE_H
#define TALLY_PLATFORM_POSIX_POSIX_SOURCE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/directory_index.h"
#include "platform/host/file_source.h"
#include "platform/posix/host_directory.h"
#include "platform/posix/host_prefetch.h"
#include "platform/posix/host_read_ahead.h"

namespace tally {

class PosixSource final : public FileSource {
 public:
  PosixSource() = default;
  // Stops the reading ahead, then closes every file and directory still open.
  ~PosixSource() override;
  PosixSource(const PosixSource&) = delete;
  PosixSource& operator=(const PosixSource&) = delete;

  int open_directory(const std::string& path, SourceError& error) override;
  int open_subdirectory(int parent, const std::string& name, SourceError& error) override;
  void close_directory(int directory) override;
  bool list(int directory, ListingSink& sink, SourceError& error) override;
  bool changed(int directory) override;
  bool look(int directory, const std::string& name, bool follow, FileFacts& facts,
            SourceError& error) override;
  void found(DirectoryIndex& index, size_t at, const NameField& pattern) override;
  void next_directory(int parent, const std::string& name, const NameField& pattern) override;
  bool open_file(int directory, const std::string& name, ReadKind kind, SourceFile& file,
                 FileFacts& facts, SourceError& error) override;
  void will_read(SourceFile file, FileSize size) override;
  bool known_crc(SourceFile file, uint16_t& crc) override;
  int64_t read(SourceFile file, uint8_t* into, size_t count, SourceError& error) override;
  int64_t view(SourceFile file, uint8_t* into, size_t count, const uint8_t*& data,
               SourceError& error) override;
  int64_t read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                  SourceError& error) override;
  bool close_file(SourceFile file, SourceError& error) override;

  // How many files opened to be read were served whole from what was read ahead.
  size_t copies_served() const { return copies_served_; }

  bool read_only() const override { return false; }
  bool create(int directory, const std::string& name, bool truncate, SourceFile& file,
              FileFacts& facts, SourceError& error) override;
  int64_t write(SourceFile file, const uint8_t* bytes, size_t count, SourceError& error) override;
  bool sync(SourceFile file, SourceError& error) override;
  bool rename_new(int directory, const std::string& from, const std::string& to,
                  SourceError& error) override;
  bool replace(int directory, const std::string& from, const std::string& to,
               SourceError& error) override;
  bool remove(int directory, const std::string& name, SourceError& error) override;
  bool sync_directory(int directory, SourceError& error) override;
  bool defer_sync(int directory, SourceError& error) override;
  bool sync_deferred(SourceError& error) override;
#ifdef __linux__
  bool groups_file_flushes() const override { return true; }  // syncfs
#endif
  int hold_directory(int directory, SourceError& error) override;

 private:
  struct File {
    int fd = -1;
    std::unique_ptr<ReadAhead> ahead{};  // a large file: read ahead on a thread
    bool whole = false;                  // a small file read ahead: its bytes are all in `bytes`,
    FileBytes bytes{};                   // and no descriptor is open (`fd` is -1)
    size_t offset = 0;                   // how far `bytes` have been read
    uint16_t crc = 0;                    // a small file read ahead: the CRC of `bytes`
  };

  // The file a find took from what was read ahead, found unchanged, for the open that follows.
  struct FoundPrefetched {
    bool valid = false;
    int directory = -1;
    std::string host_name;
    PrefetchedFile file;
    struct stat now {};  // the look that found it unchanged
  };

  // What is read ahead: the files after the last one found, in the order of the directory's
  // index, that the search's pattern matches. It starts once two files found in turn follow each
  // other in that order, widens while its guesses come true and stops at the first that does not.
  struct PrefetchPlan {
    bool active = false;
    int directory = -1;
    NameField pattern{};
    uint64_t generation = 0;  // of the index the positions belong to
    size_t next = 0;          // the position to consider next
    bool added_any = false;
    NameField last_added{};
    size_t window = 0;        // how many files to hold read ahead
    int64_t last_found = -1;  // the position of the last file found, in `generation`
  };

  // The directory a walk goes on to next, opened ahead: once the plan has queued every file of
  // the run under way, it goes on with this directory's, and carries on there when the walk's run
  // in it starts where the guesses went.
  struct NextDirectory {
    int parent = -1;
    std::string name;
    int directory = -1;  // opened ahead; -1: none
    NameField pattern{};
    std::unique_ptr<DirectoryIndex> index;
    size_t next = 0;  // the position in `index` to consider next
    bool added_any = false;
    NameField last_added{};
  };

  int directory_fd(int directory) const;
  // Queues files of the next directory, up to `room`, once the plan's own are all queued.
  size_t queue_next_directory(size_t room);
  void drop_next_directory();
  int keep_directory(int fd);
  File* file_of(SourceFile file);
  SourceFile add(File file);
  void plan_prefetch(DirectoryIndex& index, size_t at, NameField pattern, bool guessed);

  std::vector<std::unique_ptr<DirectoryWatch>> directories_;  // open, with how their changes are told
  std::unordered_map<SourceFile, File> files_;
  SourceFile next_file_ = 0;
  size_t copies_served_ = 0;
  // Directories whose flush waits: one descriptor for each file system they are on.
  std::unordered_map<uint64_t, int> deferred_syncs_;
  Prefetch prefetch_;
  PrefetchPlan plan_;
  NextDirectory next_;
  // The next directory once the walk has opened it, until its run's finds meet the plan there.
  NextDirectory entered_;
  FoundPrefetched found_prefetched_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_POSIX_POSIX_SOURCE_H
