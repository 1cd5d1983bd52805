// The files of a Windows system as a file source: directories read with FindFirstFileExW and
// watched by change notifications, files reached through handles on their exact names.
#ifndef TALLY_PLATFORM_WINDOWS_WINDOWS_SOURCE_H
#define TALLY_PLATFORM_WINDOWS_WINDOWS_SOURCE_H

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "platform/host/file_source.h"

namespace tally {

class WindowsSource final : public FileSource {
 public:
  WindowsSource() = default;
  // Closes every file still open and ends the directories' change notifications.
  ~WindowsSource() override;
  WindowsSource(const WindowsSource&) = delete;
  WindowsSource& operator=(const WindowsSource&) = delete;

  int open_directory(const std::string& path, SourceError& error) override;
  int open_subdirectory(int parent, const std::string& name, SourceError& error) override;
  void close_directory(int directory) override;
  bool list(int directory, ListingSink& sink, SourceError& error) override;
  bool changed(int directory) override;
  bool look(int directory, const std::string& name, bool follow, FileFacts& facts,
            SourceError& error) override;
  bool open_file(int directory, const std::string& name, ReadKind kind, SourceFile& file,
                 FileFacts& facts, SourceError& error) override;
  int64_t read(SourceFile file, uint8_t* into, size_t count, SourceError& error) override;
  int64_t read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                  SourceError& error) override;
  bool close_file(SourceFile file, SourceError& error) override;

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

 private:
  struct Directory {
    std::wstring path;  // absolute, ending in a backslash; empty: closed
    HANDLE watch = INVALID_HANDLE_VALUE;
    HANDLE held = INVALID_HANDLE_VALUE;  // a subdirectory: held open, so it cannot be moved
  };

  int keep_directory(Directory directory);

  // The full path of `name` in the directory.
  std::wstring path_of(int directory, const std::string& name) const;
  HANDLE handle_of(SourceFile file) const;
  // A file opened: its number from now on.
  SourceFile keep(HANDLE h);
  // Closes `h` after a call on it failed, with the system's error of that call.
  bool fail_closing(HANDLE h, SourceError& error);
  bool rename_in(int directory, const std::string& from, const std::string& to, bool replace,
                 SourceError& error);

  std::vector<Directory> directories_;
  std::map<SourceFile, HANDLE> files_;
  SourceFile next_file_ = 0;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_WINDOWS_WINDOWS_SOURCE_H
