// The platform services on Windows: drives are directories, the DOS files of a directory are its
// ordinary files with valid 8.3 names, console output is buffered standard output. The same view
// of files, the same host options and the same statuses as the POSIX host.
#ifndef TALLY_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H
#define TALLY_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H

#include <windows.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_args.h"
#include "platform/host/host_notes.h"
#include "platform/platform.h"
#include "platform/windows/windows_directory.h"

namespace tally {

class WindowsPlatform final : public Platform {
 public:
  static constexpr size_t kConsoleBufferSize = 8192;
  static constexpr size_t kWriteBufferSize = 65536;
  static constexpr size_t kRecordBlockSize = 8192;  // read ahead for record reads: 64 records
  // A write failure that is neither a full disk nor an unusable handle: the DOS write fault.
  static constexpr uint16_t kErrorWriteFault = 29;

  // Reads the drives' directories as they are needed; Ctrl-C, Ctrl-Break and the console's
  // close go to the break flag. A directory that cannot be read is an empty drive.
  explicit WindowsPlatform(const HostOptions& options);
  // Writes out pending console output and closes what is open.
  ~WindowsPlatform() override;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  CommandLine command_line() override;
  void display_char(char c) override;
  void display_string(const char* text) override;
  bool find_first(SearchRecord& record, SearchResult& found) override;
  bool find_next(SearchRecord& record, SearchResult& found) override;
  bool open_record_file(RecordFile& file) override;
  RecordRead read_record(RecordFile& file, uint8_t* dest) override;
  bool open_read(const char* path, Handle& handle) override;
  ReadResult read(Handle handle, uint8_t* buffer, size_t count) override;
  ReplaceResult replace_file(const FileSpec& spec, const NameField& new_name) override;
  bool create(const char* path, Handle& handle) override;
  WriteResult write(Handle handle, uint8_t byte) override;
  bool close(Handle handle) override;
  bool delete_path(const char* path) override;
  bool delete_file(const FileSpec& spec) override;
  bool rename_file(const FileSpec& spec, const NameField& new_name) override;
  void set_break_handler(BreakHandler* handler) override;
  void set_break_checking(bool on) override;
  [[noreturn]] void terminate(uint8_t status) override;

 private:
  class Service;  // the break check on entry to and return from every service
  struct OpenFile {
    HANDLE handle;
    bool writing;
    std::vector<uint8_t> buffer{};   // bytes written and not yet written out
    uint64_t size_at_open = 0;       // a file opened for reading: its size when it was opened,
    uint64_t offset = 0;             // how far it has been read,
    bool at_end = false;             // and whether a read has reached that size
    std::vector<uint8_t> records{};  // a record file: the block read ahead, from `records_at` on
    uint64_t records_at = 0;
  };

  WindowsDirectory* drive_directory(DriveNumber drive);
  bool describe(WindowsDirectory& directory, size_t at, DriveNumber drive, SearchResult& found);
  // The DOS file `name` (upper case, no wildcards) on `drive`, or null. With `refresh`, the
  // directory is read again first if it has changed since it was read. `failed`, when given, is
  // set when the directory could not be read: then null says nothing about the name.
  const WindowsEntry* lookup(DriveNumber drive, const NameField& name, bool refresh = true,
                             bool* failed = nullptr);
  bool open_for_reading(DriveNumber drive, const NameField& name, Handle& handle);
  bool remove(DriveNumber drive, const NameField& name);
  Handle add_file(OpenFile file);
  uint16_t write_out(OpenFile& file);
  // Renames the file `from` of `directory` to `to` through a handle on it. With `replace`, a file
  // named `to` is replaced in the same step. False with the system's error in `error`.
  bool rename_in(WindowsDirectory& directory, const std::wstring& from, const std::wstring& to,
                 bool replace, DWORD& error);
  void console_put(char c);
  // How notes name a file: its host name, after its directory unless it is on drive 0.
  std::string note_name(DriveNumber drive, const std::wstring& host_name) const;
  // Writes the console buffer out. A write cancelled by a break stops there and keeps the rest,
  // so that a blocked standard output cannot hold off the break. A write that fails for good
  // drops the console output from then on; unless the reader went away, the status then tells.
  void flush_console();
  // A host failure that the console text cannot show: one line on standard error, and the run's
  // status becomes at least 1.
  void report_host_failure(const std::string& what, DWORD error);

  CommandLine command_line_;
  std::vector<std::unique_ptr<WindowsDirectory>> directories_;  // drive 0 first, then A to Z
  std::map<Handle, OpenFile> files_;
  Handle next_handle_ = 5;  // after the five handles DOS opens for a program
  HANDLE console_;
  bool console_is_terminal_;
  bool lf_line_ends_;              // --lf: CR is dropped from console output
  char last_console_char_ = '\n';  // the last character shown
  std::vector<std::string> directory_names_;  // of drive 0, then A to Z, as given; empty: none
  HostNotes notes_;
  std::array<char, kConsoleBufferSize> console_buffer_{};
  size_t console_used_ = 0;
  bool console_lost_ = false;  // a console write failed for good: output is dropped from then on
  bool host_failed_ = false;   // a host failure was reported on standard error
  BreakHandler* break_handler_ = nullptr;
  bool break_checking_ = false;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H
