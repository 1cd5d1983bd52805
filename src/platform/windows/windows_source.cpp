// The files of a Windows system as a file source. Every service that reads, empties, deletes or
// renames a file goes through a handle on its exact name and asks the handle what the file is.
#include "platform/windows/windows_source.h"

#include <string.h>

#include <algorithm>

#include "platform/windows/windows_system.h"

namespace tally {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the file of exactly this name. Where a file system keeps names that differ only in case
// apart, a name opened without regard to case could reach a case variant, which is not the file
// the directory index chose.
HANDLE open_exact(const std::wstring& path, DWORD access, DWORD flags) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     flags | FILE_FLAG_POSIX_SEMANTICS, nullptr);
}

// A full path (C:\dir\NAME, \\server\share\NAME) in the form the system's file services take
// below the Win32 layer (\??\C:\dir\NAME, \??\UNC\server\share\NAME).
std::wstring system_path(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

// What a handle says of its file. Only a disk file that is not a directory is regular.
bool facts_of(HANDLE h, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  facts = FileFacts{};
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = GetFileType(h) == FILE_TYPE_DISK && !facts.directory;
  facts.read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  facts.volume = info.dwVolumeSerialNumber;
  facts.file = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

bool fail(SourceError& error, DWORD code) {
  error = windows_error(code);
  return false;
}

// Entries the program never sees, whatever their name: directories and devices, and the files
// that a DOS search for ordinary files passes over, hidden and system files.
ListedKind listed_kind(DWORD attributes) {
  if ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) return ListedKind::kHidden;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A junction or a link to a directory is not entered.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ListedKind::kOther
                                                            : ListedKind::kDirectory;
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return ListedKind::kOther;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ListedKind::kLink;
  return ListedKind::kFile;
}

}  // namespace

WindowsSource::~WindowsSource() {
  for (auto& [number, h] : files_) CloseHandle(h);
  for (size_t i = 0; i < directories_.size(); ++i) close_directory(static_cast<int>(i));
}

int WindowsSource::keep_directory(Directory directory) {
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i].path.empty()) {
      directories_[i] = directory;
      return static_cast<int>(i);
    }
  }
  directories_.push_back(directory);
  return static_cast<int>(directories_.size() - 1);
}

void WindowsSource::close_directory(int number) {
  if (number < 0 || static_cast<size_t>(number) >= directories_.size()) return;
  Directory& directory = directories_[static_cast<size_t>(number)];
  if (directory.watch != INVALID_HANDLE_VALUE) FindCloseChangeNotification(directory.watch);
  if (directory.held != INVALID_HANDLE_VALUE) CloseHandle(directory.held);
  directory = Directory{};
}

int WindowsSource::open_subdirectory(int parent, const std::string& name, SourceError& error) {
  const std::wstring path = path_of(parent, name);
  // The directory itself, not where a link leads; shared for reading and writing but not for
  // deleting, so that it cannot be moved or replaced while the walk is in it.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(error, GetLastError()), -1;
  FileFacts facts;
  if (!facts_of(h, facts) || !facts.directory || facts.link) {
    CloseHandle(h);
    return fail(error, ERROR_DIRECTORY), -1;
  }
  return keep_directory(Directory{path + L"\\", INVALID_HANDLE_VALUE, h});
}

std::wstring WindowsSource::path_of(int directory, const std::string& name) const {
  return directories_[static_cast<size_t>(directory)].path + widen(name);
}

SourceFile WindowsSource::keep(HANDLE h) {
  const SourceFile file = next_file_++;
  files_.emplace(file, h);
  return file;
}

bool WindowsSource::fail_closing(HANDLE h, SourceError& error) {
  const DWORD code = GetLastError();
  CloseHandle(h);
  return fail(error, code);
}

HANDLE WindowsSource::handle_of(SourceFile file) const {
  auto it = files_.find(file);
  return it == files_.end() ? INVALID_HANDLE_VALUE : it->second;
}

int WindowsSource::open_directory(const std::string& given, SourceError& error) {
  const std::wstring path = widen(given);
  // Absolute, so that nothing depends on the current directory later.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(error, GetLastError()), -1;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return fail(error, GetLastError()), -1;
  full.resize(n);
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(error, GetLastError()), -1;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(error, ERROR_DIRECTORY), -1;
  if (full.back() != L'\\') full += L'\\';
  // In the form that is not cut at MAX_PATH characters, so that a directory deep in a tree works:
  // C:\dir\ becomes \\?\C:\dir\, \\server\share\ becomes \\?\UNC\server\share\.
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    full = L"\\\\?\\" + full;
  } else if (full.rfind(L"\\\\", 0) == 0 && full.rfind(L"\\\\?\\", 0) != 0 &&
             full.rfind(L"\\\\.\\", 0) != 0) {
    full = L"\\\\?\\UNC\\" + full.substr(2);
  }
  return keep_directory(Directory{full, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE});
}

bool WindowsSource::list(int number, ListingSink& sink, SourceError& error) {
  Directory& directory = directories_[static_cast<size_t>(number)];
  // From here on every change of a name is reported; those before the listing are in what it
  // finds. Without a notification every look lists the directory again.
  if (directory.watch == INVALID_HANDLE_VALUE) {
    directory.watch = FindFirstChangeNotificationW(
        directory.path.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES);
  } else if (!FindNextChangeNotification(directory.watch)) {
    FindCloseChangeNotification(directory.watch);
    directory.watch = INVALID_HANDLE_VALUE;
  }
  WIN32_FIND_DATAW data;
  const std::wstring all = directory.path + L"*";
  HANDLE search = FindFirstFileExW(all.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // A directory without a single entry (the root of an empty drive) has nothing to list.
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || fail(error, code);
  }
  do {
    sink.entry(narrow(data.cFileName).c_str(), listed_kind(data.dwFileAttributes));
  } while (FindNextFileW(search, &data));
  const DWORD ended = GetLastError();
  FindClose(search);
  return ended == ERROR_NO_MORE_FILES || fail(error, ended);
}

bool WindowsSource::changed(int number) {
  const Directory& directory = directories_[static_cast<size_t>(number)];
  if (directory.watch == INVALID_HANDLE_VALUE) return true;
  return WaitForSingleObject(directory.watch, 0) != WAIT_TIMEOUT;
}

bool WindowsSource::look(int directory, const std::string& name, bool follow, FileFacts& facts,
                         SourceError& error) {
  const std::wstring path = path_of(directory, name);
  HANDLE h = open_exact(path, FILE_READ_ATTRIBUTES,
                        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
  if (h != INVALID_HANDLE_VALUE) {
    const bool ok = facts_of(h, facts);
    const DWORD code = GetLastError();
    CloseHandle(h);
    if (!follow && facts.link) facts.regular = false;
    return ok || fail(error, code);
  }
  // A file that is in use may not be opened even to look at it: its attributes still tell.
  const DWORD code = GetLastError();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
      !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return fail(error, code);
  }
  facts = FileFacts{};
  facts.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.link = !follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.regular = !facts.directory && !facts.link;
  facts.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts.size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  return true;
}

// ---- reading ----

bool WindowsSource::open_file(int directory, const std::string& name, ReadKind kind,
                              SourceFile& file, FileFacts& facts, SourceError& error) {
  HANDLE h = open_exact(path_of(directory, name), GENERIC_READ,
                        kind == ReadKind::kExamine ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  if (h == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
  if (!facts_of(h, facts)) return fail_closing(h, error);
  file = keep(h);
  return true;
}

int64_t WindowsSource::read(SourceFile file, uint8_t* into, size_t count, SourceError& error) {
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
  DWORD n = 0;
  if (!ReadFile(handle_of(file), into, wanted, &n, nullptr)) return fail(error, GetLastError()), -1;
  return n;
}

int64_t WindowsSource::read_at(SourceFile file, FileSize at, uint8_t* into, size_t count,
                               SourceError& error) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD n = 0;
  if (!ReadFile(handle_of(file), into, static_cast<DWORD>(count), &n, &where)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return fail(error, code), -1;
  }
  return n;
}

bool WindowsSource::close_file(SourceFile file, SourceError& error) {
  auto it = files_.find(file);
  if (it == files_.end()) return fail(error, ERROR_INVALID_HANDLE);
  const bool ok = CloseHandle(it->second) != 0;
  const DWORD code = GetLastError();
  files_.erase(it);
  return ok || fail(error, code);
}

// ---- writing ----

bool WindowsSource::create(int directory, const std::string& name, bool truncate,
                           SourceFile& file, FileFacts& facts, SourceError& error) {
  const std::wstring path = path_of(directory, name);
  HANDLE h;
  if (truncate) {
    // Never through a link: the handle is the link's own, and it is checked before anything is cut.
    h = open_exact(path, GENERIC_WRITE, FILE_FLAG_OPEN_REPARSE_POINT);
  } else {
    // CREATE_NEW: whatever else has this name, in any case (a directory, a hidden file, a link),
    // stays as it is.
    h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
  if (!facts_of(h, facts)) facts = FileFacts{};
  if (facts.link) facts.regular = false;
  if (truncate && facts.regular && !facts.read_only && !SetEndOfFile(h)) {
    return fail_closing(h, error);
  }
  file = keep(h);
  return true;
}

int64_t WindowsSource::write(SourceFile file, const uint8_t* bytes, size_t count,
                             SourceError& error) {
  DWORD n = 0;
  if (!WriteFile(handle_of(file), bytes, static_cast<DWORD>(count), &n, nullptr)) {
    return fail(error, GetLastError()), -1;
  }
  return n;
}

bool WindowsSource::sync(SourceFile file, SourceError& error) {
  return FlushFileBuffers(handle_of(file)) != 0 || fail(error, GetLastError());
}

// Renames `from` through a handle on it. With `replace`, a file named `to` is replaced in the
// same step; without, the rename fails when `to` exists, in any case.
bool WindowsSource::rename_in(int directory, const std::string& from, const std::string& to,
                              bool replace, SourceError& error) {
  HANDLE h = open_exact(path_of(directory, from), DELETE | SYNCHRONIZE, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
  // The new name is given as the directory's full path in the system's own form, so that it
  // lands there whatever the current directory.
  const std::wstring target = system_path(path_of(directory, to));
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<uint8_t> request(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(request.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  memcpy(rename->FileName, target.data(), name_bytes);
  bool ok = SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(request.size()));
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
      code == ERROR_INVALID_FUNCTION) {
    // A file system that cannot rename through a handle: a move by name. Without
    // MOVEFILE_REPLACE_EXISTING it fails when the new name exists; with it, the system still
    // refuses to replace a read-only file.
    ok = MoveFileExW(path_of(directory, from).c_str(), path_of(directory, to).c_str(),
                     MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)) != 0;
    code = ok ? 0 : GetLastError();
  }
  return ok || fail(error, code);
}

bool WindowsSource::rename_new(int directory, const std::string& from, const std::string& to,
                               SourceError& error) {
  return rename_in(directory, from, to, false, error);
}

bool WindowsSource::replace(int directory, const std::string& from, const std::string& to,
                            SourceError& error) {
  return rename_in(directory, from, to, true, error);
}

bool WindowsSource::remove(int directory, const std::string& name, SourceError& error) {
  // A link is deleted itself, not what it leads to.
  HANDLE h = open_exact(path_of(directory, name), DELETE | FILE_READ_ATTRIBUTES,
                        FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return fail(error, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  FILE_DISPOSITION_INFO disposition{TRUE};
  bool ok = GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
            SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok || fail(error, code == 0 ? ERROR_ACCESS_DENIED : code);
}

bool WindowsSource::sync_directory(int, SourceError&) {
  // The renames above reach the disk with the files' own flushes: nothing more to flush.
  return true;
}

}  // namespace tally
