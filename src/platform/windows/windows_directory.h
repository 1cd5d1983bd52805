// The DOS view of one Windows directory: its DOS files in directory order, with a lookup by name.
// The same view the POSIX host gives of a directory, read with FindFirstFileExW.
#ifndef TALLY_PLATFORM_WINDOWS_WINDOWS_DIRECTORY_H
#define TALLY_PLATFORM_WINDOWS_WINDOWS_DIRECTORY_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host/host_notes.h"
#include "platform/platform.h"

namespace tally {

// One DOS file of a directory: its DOS name, the name it has on disk, and its size once a find
// has looked (-1 before).
struct WindowsEntry {
  NameField name;
  std::wstring host_name;
  int64_t size = -1;
};

// The DOS files of a directory, read once and kept until the directory changes. An index that
// belongs to no directory (an unmapped drive, a directory that cannot be read) is empty.
class WindowsDirectory {
 public:
  // `path`: the directory, as the user gave it; empty: no directory.
  explicit WindowsDirectory(const std::wstring& path);
  ~WindowsDirectory();
  WindowsDirectory(const WindowsDirectory&) = delete;
  WindowsDirectory& operator=(const WindowsDirectory&) = delete;

  bool present() const { return present_; }

  // The full path of the file `host_name` in this directory.
  std::wstring path_of(const std::wstring& host_name) const;

  // Reads the directory if it has not been read, has changed since it was read, or could not be
  // read last time. False: it could not be read now.
  bool refresh();

  // The last read of the directory failed: the entries are empty, and no answer about any name.
  bool failed() const { return failed_; }

  // The files the last read found and could not take as DOS files.
  const UnseenFiles& unseen() const { return unseen_; }

  // Drops what was read: the program created, deleted or renamed a file here.
  void invalidate() { loaded_ = false; }

  // The entries in ascending order of their NameField. Read first if never read.
  const std::vector<WindowsEntry>& entries();
  WindowsEntry& entry(size_t at) { return entries_[at]; }

  // The position of the file named exactly `name` (upper case), or -1.
  int64_t find(const NameField& name);

  // The position where `name` sorts: the first entry not below it.
  size_t lower_bound(const NameField& name);

 private:
  void read();
  // True when the system reported a change of the directory's names since the last read, or
  // when it cannot report changes at all.
  bool changed();

  std::wstring path_;  // absolute, ending in a backslash
  bool present_ = false;
  HANDLE watch_ = INVALID_HANDLE_VALUE;
  bool loaded_ = false;
  bool failed_ = false;
  std::vector<WindowsEntry> entries_;
  UnseenFiles unseen_;
  std::unordered_map<std::string_view, uint32_t> by_name_;
};

// `text` (UTF-8) as UTF-16, and back. Invalid sequences become replacement characters.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace tally

#endif  // TALLY_PLATFORM_WINDOWS_WINDOWS_DIRECTORY_H
