// Reads a Windows directory into its DOS view: which entries are DOS files, case variants settled,
// sorted by NameField, with a hash lookup by name. Changes are learnt from the system's change
// notification, so that an unchanged directory is not read again.
#include "platform/windows/windows_directory.h"

#include <string.h>

#include <algorithm>

#include "platform/host/host_index.h"
#include "platform/host/host_names.h"

namespace tally {
namespace {

// Entries the program never sees, whatever their name: directories and devices, and the files
// that a DOS search for ordinary files passes over, hidden and system files.
constexpr DWORD kNotOrdinary =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The name as ASCII, or false when it has any other character (a DOS name cannot have one).
bool ascii_name(const wchar_t* wide, std::string& name) {
  name.clear();
  for (const wchar_t* p = wide; *p != L'\0'; ++p) {
    if (*p >= 0x80) return false;
    name += static_cast<char>(*p);
  }
  return true;
}

// What a link, or other reparse point, leads to.
enum class Target { kFile, kNothing, kOther };

Target link_target(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_POSIX_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Target::kNothing
                                                                           : Target::kOther;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool file = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  return file ? Target::kFile : Target::kOther;
}

}  // namespace

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string result(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                      nullptr, nullptr);
  return result;
}

WindowsDirectory::WindowsDirectory(const std::wstring& path) {
  if (path.empty()) return;
  // Absolute, so that nothing depends on the current directory later.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return;
  full.resize(n);
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  if (full.back() != L'\\') full += L'\\';
  // In the form that is not cut at MAX_PATH characters, so that a directory deep in a tree works:
  // C:\dir\ becomes \\?\C:\dir\, \\server\share\ becomes \\?\UNC\server\share\.
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    full = L"\\\\?\\" + full;
  } else if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\?\\", 0) != 0 &&
             full.rfind(L"\\\\.\\", 0) != 0) {
    full = L"\\\\?\\UNC\\" + full.substr(2);
  }
  path_ = full;
  present_ = true;
}

WindowsDirectory::~WindowsDirectory() {
  if (watch_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(watch_);
}

std::wstring WindowsDirectory::path_of(const std::wstring& host_name) const {
  return path_ + host_name;
}

bool WindowsDirectory::refresh() {
  if (!loaded_ || failed_ || changed()) read();
  return !failed_;
}

bool WindowsDirectory::changed() {
  if (watch_ == INVALID_HANDLE_VALUE) return true;
  return WaitForSingleObject(watch_, 0) != WAIT_TIMEOUT;
}

const std::vector<WindowsEntry>& WindowsDirectory::entries() {
  if (!loaded_) read();
  return entries_;
}

int64_t WindowsDirectory::find(const NameField& name) {
  if (!loaded_) read();
  return find_name(by_name_, name);
}

size_t WindowsDirectory::lower_bound(const NameField& name) {
  if (!loaded_) read();
  return name_lower_bound(entries_, name);
}

void WindowsDirectory::read() {
  loaded_ = true;
  failed_ = false;
  entries_.clear();
  by_name_.clear();
  unseen_ = UnseenFiles{};
  if (!present_) return;
  // A read that fails part-way must not look like a shorter directory: then there is no answer.
  auto fail = [this] {
    failed_ = true;
    entries_.clear();
  };

  // From here on every change of a name is reported; those before the read are in what it finds.
  // Without a notification every refresh reads the directory again.
  if (watch_ == INVALID_HANDLE_VALUE) {
    watch_ = FindFirstChangeNotificationW(
        path_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES);
  } else if (!FindNextChangeNotification(watch_)) {
    FindCloseChangeNotification(watch_);
    watch_ = INVALID_HANDLE_VALUE;
  }

  WIN32_FIND_DATAW data;
  const std::wstring all = path_ + L"*";
  HANDLE search = FindFirstFileExW(all.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // A directory without a single entry (the root of an empty drive) has nothing to find;
    // any other error leaves the directory unread.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) fail();
    return;
  }
  std::string name;
  do {
    if ((data.dwFileAttributes & kNotOrdinary) != 0) continue;
    WindowsEntry entry;
    if (!ascii_name(data.cFileName, name) || !host_name_to_field(name.c_str(), entry.name)) {
      // A file by a name DOS cannot give: counted, so that the run can say it was left out.
      if (data.cFileName[0] != L'.') ++unseen_.long_names;
      continue;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const Target target = link_target(path_of(data.cFileName));
      if (target == Target::kNothing) ++unseen_.dangling_links;
      if (target != Target::kFile) continue;
    }
    entry.host_name = data.cFileName;
    entries_.push_back(std::move(entry));
  } while (FindNextFileW(search, &data));
  const DWORD ended = GetLastError();
  FindClose(search);
  if (ended != ERROR_NO_MORE_FILES) return fail();

  // Of the case variants of one DOS name the first host name in byte order is the file.
  unseen_.case_variants = settle_entries(entries_, by_name_);
}

}  // namespace tally
