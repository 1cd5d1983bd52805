// The platform services on a POSIX host: drives are host directories, the DOS files of a
// directory are the entries with valid 8.3 names, console output is buffered standard output.
#ifndef TALLY_PLATFORM_HOST_PLATFORM_H
#define TALLY_PLATFORM_HOST_PLATFORM_H

#include <signal.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/host_args.h"
#include "platform/posix/host_directory.h"
#include "platform/host/host_notes.h"
#include "platform/posix/host_prefetch.h"
#include "platform/posix/host_read_ahead.h"
#include "platform/platform.h"

namespace tally {

constexpr size_t kConsoleBufferSize = 8192;
constexpr size_t kWriteBufferSize = 65536;
constexpr size_t kRecordBlockSize = 8192;  // read ahead for record reads: 64 records

// A write failure that is neither a full disk nor an unusable handle: the DOS write fault.
constexpr uint16_t kErrorWriteFault = 29;

// Handles of small files served whole from what was read ahead lie above every descriptor.
constexpr Handle kFirstWholeHandle = 1 << 28;

class HostPlatform final : public Platform {
 public:
  // Opens the drives' directories and routes SIGINT, SIGTERM and SIGHUP to the break flag;
  // SIGPIPE is ignored. A directory that cannot be opened is an empty drive.
  explicit HostPlatform(const HostOptions& options);
  // Writes out pending console output, closes what is open and puts the signals back.
  ~HostPlatform() override;
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  CommandLine command_line() override;
  void display_char(char c) override;
  void display_string(const char* text) override;
  bool find_first(SearchRecord& record, SearchResult& found) override;
  bool find_next(SearchRecord& record, SearchResult& found) override;
  bool open_record_file(RecordFile& file) override;
  RecordRead read_record(RecordFile& file, uint8_t* dest) override;
  bool open_read(const char* path, Handle& handle) override;
  ReadResult read(Handle handle, uint8_t* buffer, size_t count) override;
  ReadView read_in_place(Handle handle, uint8_t* buffer, size_t count) override;
  bool create(const char* path, Handle& handle) override;
  WriteResult write(Handle handle, uint8_t byte) override;
  bool close(Handle handle) override;
  bool delete_path(const char* path) override;
  bool delete_file(const FileSpec& spec) override;
  bool rename_file(const FileSpec& spec, const NameField& new_name) override;
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override;
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override;
  [[noreturn]] void terminate(uint8_t status) override;

 private:
  class Service;  // the break check on entry to and return from every service
  struct OpenFile {
    int fd;
    DriveNumber drive;
    bool writing;
    std::vector<uint8_t> buffer;  // bytes written and not yet written out
    FileSize size_at_open = 0;    // a file opened for reading: its size when it was opened,
    FileSize offset = 0;          // how far it has been read,
    bool at_end = false;          // and whether a read has reached that size
    std::vector<uint8_t> records{};  // a record file: the block read ahead, from `records_at` on
    FileSize records_at = 0;
    std::unique_ptr<ReadAhead> ahead{};  // a large file: read ahead on a thread
    bool whole = false;              // a small file read ahead: its bytes are all in `bytes`,
    FileBytes bytes{};               // and no descriptor is open (`fd` is -1)
  };

  // The file this run created last, by the host name it was created under, so that its delete and
  // its rename need no read of the directory, which may fail, and touch exactly that file.
  struct Created {
    bool valid = false;
    DriveNumber drive = 0;
    NameField name{};
    std::string host_name;
    dev_t device = 0;
    ino_t inode = 0;
  };

  // A file a find opened to learn its size, kept for the open that follows.
  struct FoundOpen {
    int fd = -1;
    DriveNumber drive = 0;
    std::string host_name;
    FileSize size = 0;
  };

  // The file a find took from what was read ahead, found unchanged, for the open that follows.
  struct FoundPrefetched {
    bool valid = false;
    DriveNumber drive = 0;
    std::string host_name;
    PrefetchedFile file;
  };

  // What is read ahead: the files after the last one found, in the order of the directory's
  // index, that the search's pattern matches. It starts once two files found in turn follow each
  // other in that order, widens while its guesses come true and stops at the first that does not.
  struct PrefetchPlan {
    bool active = false;
    DriveNumber drive = 0;
    NameField pattern{};
    uint64_t generation = 0;  // of the index the positions belong to
    size_t next = 0;          // the position to consider next
    bool added_any = false;
    NameField last_added{};
    size_t window = 0;        // how many files to hold read ahead
    int64_t last_found = -1;  // the position of the last file found, in `generation`
  };

  DirectoryIndex* drive_index(DriveNumber drive);
  // A find reached the file at `at`, first since the directory was read: takes it from what was
  // read ahead if it is there and unchanged. True: `entry.size` and `found_prefetched_` are set.
  bool take_prefetched(DirectoryIndex& index, size_t at, DriveNumber drive,
                       const NameField& pattern);
  void plan_prefetch(DirectoryIndex& index, size_t at, DriveNumber drive, NameField pattern,
                     bool guessed);
  void drop_found_prefetched();
  bool describe(DirectoryIndex& index, size_t at, DriveNumber drive, const NameField& pattern,
                SearchResult& found);
  void drop_found_open();
  // The DOS file `name` (upper case, no wildcards) on `drive`, or null. With `refresh`, the
  // directory is read again first if it has changed since it was read. `failed`, when given, is
  // set when the directory could not be read: then null says nothing about the name.
  const DirectoryEntry* lookup(DriveNumber drive, const NameField& name, bool refresh = true,
                               bool* failed = nullptr);
  // Opens a found file. With `read_ahead`, a large one is read ahead on a thread.
  bool open_for_reading(DriveNumber drive, const NameField& name, bool read_ahead, Handle& handle);
  // The host name of the file this run created, if it is `name` on `drive` and still that file.
  const std::string* created_file(DriveNumber drive, const NameField& name);
  bool remove(DriveNumber drive, const NameField& name);
  uint16_t write_out(OpenFile& file);
  void console_put(char c);
  // How notes name a file: its host name, after its directory unless it is on drive 0.
  std::string note_name(DriveNumber drive, const std::string& host_name) const;
  // Writes the console buffer out. Nothing is dropped while the output can take it: an
  // interrupted or would-block write is tried again. A write that fails for good drops the console
  // output from then on; unless the reader went away (EPIPE), the run's status then tells.
  void flush_console();
  // A host failure that the console text cannot show: one line on standard error, and the run's
  // status becomes at least 1.
  void report_host_failure(const char* what, int error);

  CommandLine command_line_;
  std::vector<int> directory_fds_;  // drive 0 first, then A to Z; -1: no directory
  std::vector<std::unique_ptr<DirectoryIndex>> indexes_;
  std::unordered_map<Handle, OpenFile> files_;
  int console_fd_;
  bool console_is_terminal_;
  bool lf_line_ends_;             // --lf: CR is dropped from console output
  char last_console_char_ = '\n';  // the last character shown
  std::vector<std::string> directories_;  // of drive 0, then A to Z; empty: not mapped
  HostNotes notes_;
  std::array<char, kConsoleBufferSize> console_{};
  size_t console_used_ = 0;
  bool console_lost_ = false;  // a console write failed for good: output is dropped from then on
  bool host_failed_ = false;   // a host failure was reported on standard error
  Created created_;
  FoundOpen found_open_;
  Prefetch prefetch_;
  PrefetchPlan plan_;
  FoundPrefetched found_prefetched_;
  Handle next_whole_handle_ = kFirstWholeHandle;
  BreakHandler* break_handler_ = nullptr;
  bool break_checking_ = false;
  struct sigaction saved_actions_[5];
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_PLATFORM_H
