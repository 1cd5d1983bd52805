// The platform services on Windows. Every service checks for a pending break on entry and on
// return; files are reached only through the DOS view of the drives' directories.
#include "platform/windows/windows_platform.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "platform/host/host_names.h"
#include "platform/host/host_search.h"

namespace tally {
namespace {

// Set by the console control handler, which runs on a thread of its own; the services turn it
// into a call of the break handler on the program's thread.
std::atomic<bool> g_break_pending{false};
// The program's thread, whose blocked console write a break cancels.
HANDLE g_main_thread = nullptr;

BOOL WINAPI note_break(DWORD event) {
  g_break_pending = true;
  if (g_main_thread != nullptr) CancelSynchronousIo(g_main_thread);
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // The console is closing or the session ends: the system ends the process once this
      // returns, so it waits for the program to end through its abort ending first.
      Sleep(4000);
      return TRUE;
  }
}

uint16_t write_error_code(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return kErrorDiskFull;
    case ERROR_INVALID_HANDLE:
      return kErrorTransferArea;
    default:
      return WindowsPlatform::kErrorWriteFault;
  }
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the file of exactly this name. Where a file system keeps names that differ only in case
// apart, a name opened without regard to case could reach a case variant, which is not the file
// the directory index chose. Every service that reads, empties, deletes or renames a found file
// goes through such a handle and asks the handle, not the name, what the file is.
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

// The system's reason for `error`, in the words the POSIX host gives for the same failure, so
// that a note reads the same on both; the system's own text for the rest.
std::string reason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "the file is in use by another program";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return "Input/output error";
    default:
      break;
  }
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' ||
                   text[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "system error " + std::to_string(error);
  return std::string(text, n);
}

// True when standard error is a console, where a progress line may be drawn.
bool error_is_console() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// What a handle says of its file.
struct FileFacts {
  DWORD attributes;
  uint64_t size;
};

// True for a handle on an ordinary file of a disk, not a directory, a device or a pipe.
bool is_disk_file(HANDLE h, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  facts.attributes = info.dwFileAttributes;
  facts.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  return true;
}

}  // namespace

// Checks for a break when a service starts and when it returns. Outside the display services
// only once break checking is on, as under DOS.
class WindowsPlatform::Service {
 public:
  Service(WindowsPlatform& platform, bool display) : platform_(platform), display_(display) {
    check();
  }
  ~Service() { check(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  void check() {
    if (!display_ && !platform_.break_checking_) return;
    // Without a handler the break waits for one.
    if (!g_break_pending || platform_.break_handler_ == nullptr) return;
    g_break_pending = false;
    platform_.break_handler_->on_break();
  }

  WindowsPlatform& platform_;
  bool display_;
};

WindowsPlatform::WindowsPlatform(const HostOptions& options)
    : command_line_(options.command_line),
      console_(GetStdHandle(STD_OUTPUT_HANDLE)),
      lf_line_ends_(options.lf_line_ends),
      notes_(2, error_is_console()) {
  DWORD mode;
  console_is_terminal_ = GetConsoleMode(console_, &mode) != 0;
  directories_.push_back(std::make_unique<WindowsDirectory>(widen(options.current_directory)));
  directory_names_.push_back(options.current_directory);
  for (const std::string& directory : options.drive_directories) {
    directories_.push_back(std::make_unique<WindowsDirectory>(widen(directory)));
    directory_names_.push_back(directory);
  }
  g_break_pending = false;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(note_break, TRUE);
}

WindowsPlatform::~WindowsPlatform() {
  SetConsoleCtrlHandler(note_break, FALSE);
  flush_console();
  for (auto& [handle, file] : files_) {
    if (file.writing) write_out(file);
    CloseHandle(file.handle);
  }
}

std::string WindowsPlatform::note_name(DriveNumber drive, const std::wstring& host_name) const {
  const std::string name = narrow(host_name);
  if (drive == 0 || drive >= directory_names_.size()) return name;
  const std::string& directory = directory_names_[drive];
  const char last = directory.empty() ? '\\' : directory.back();
  return directory + (last == '/' || last == '\\' ? "" : "\\") + name;
}

CommandLine WindowsPlatform::command_line() {
  Service service(*this, false);
  return command_line_;
}

// ---- console ----

void WindowsPlatform::console_put(char c) {
  if (console_lost_) return;
  if (c == '\r' && lf_line_ends_) return;  // --lf: lines end in LF alone
  last_console_char_ = c;
  if (console_used_ == console_buffer_.size()) flush_console();
  if (console_lost_) return;
  // Still full: a break cancelled the write; the text waiting gives way, as display has no
  // failure path.
  if (console_used_ == console_buffer_.size()) console_used_ = 0;
  console_buffer_[console_used_++] = c;
  // A note waiting goes out after the console line it belongs to, also where both streams go
  // to one pipe or file.
  if (c == '\n' && (console_is_terminal_ || notes_.pending())) flush_console();
  if (c == '\n') notes_.write_pending();
}

void WindowsPlatform::flush_console() {
  if (console_is_terminal_) notes_.erase_progress();  // it stands on the console's line
  size_t done = 0;
  while (done < console_used_ && !console_lost_) {
    DWORD n = 0;
    BOOL ok = WriteFile(console_, console_buffer_.data() + done,
                        static_cast<DWORD>(console_used_ - done), &n, nullptr);
    if (ok && n > 0) {
      done += n;
      continue;
    }
    if (!ok && GetLastError() == ERROR_OPERATION_ABORTED && g_break_pending) {
      // A break cancelled a blocked write: keep the rest and let the break through.
      memmove(console_buffer_.data(), console_buffer_.data() + done, console_used_ - done);
      console_used_ -= done;
      return;
    }
    // The output cannot take the text: display has no failure path, so it is dropped from here
    // on. A reader that went away (a pipe closed early) is no failure of the run; anything else is.
    console_lost_ = true;
    const DWORD error = ok ? ERROR_WRITE_FAULT : GetLastError();
    if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE) {
      report_host_failure("standard output", error);
    }
  }
  console_used_ = 0;
}

void WindowsPlatform::report_host_failure(const std::string& what, DWORD error) {
  notes_.add("tally: " + what + ": " + reason(error) + "\n");
  notes_.write_pending();
  host_failed_ = true;
}

void WindowsPlatform::display_char(char c) {
  Service service(*this, true);
  console_put(c);
}

void WindowsPlatform::display_string(const char* text) {
  Service service(*this, true);
  for (const char* p = text; *p != '$' && *p != '\0'; ++p) console_put(*p);
}

// ---- search ----

WindowsDirectory* WindowsPlatform::drive_directory(DriveNumber drive) {
  if (drive >= directories_.size() || !directories_[drive]->present()) return nullptr;
  return directories_[drive].get();
}

const WindowsEntry* WindowsPlatform::lookup(DriveNumber drive, const NameField& name,
                                            bool refresh, bool* failed) {
  if (failed != nullptr) *failed = false;
  WindowsDirectory* directory = drive_directory(drive);
  if (directory == nullptr) return nullptr;
  if (refresh) directory->refresh();
  int64_t at = directory->find(name);
  if (directory->failed()) {
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  return at < 0 ? nullptr : &directory->entries()[static_cast<size_t>(at)];
}

// Fills `found` from entry `at`. The size is the one the first find of the entry saw since the
// directory was read. False when it is no longer a file.
bool WindowsPlatform::describe(WindowsDirectory& directory, size_t at, DriveNumber drive,
                               SearchResult& found) {
  WindowsEntry& entry = directory.entry(at);
  if (entry.size < 0) {
    const std::wstring path = directory.path_of(entry.host_name);
    HANDLE h = open_exact(path, FILE_READ_ATTRIBUTES, 0);
    FileFacts facts;
    if (h != INVALID_HANDLE_VALUE) {
      const bool file = is_disk_file(h, facts);
      CloseHandle(h);
      if (!file) return false;
    } else {
      // Gone; but a file that cannot be opened is still found, and fails its open.
      const DWORD error = GetLastError();
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
          !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
      }
      facts.size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
    }
    entry.size = static_cast<int64_t>(facts.size);
  }
  found.drive = drive;
  found.name = entry.name;
  found.size = static_cast<FileSize>(entry.size);
  return true;
}

bool WindowsPlatform::find_first(SearchRecord& record, SearchResult& found) {
  Service service(*this, false);
  WindowsDirectory* directory = drive_directory(record.spec.drive);
  return find_first_entry(directory, record, [&](size_t at, const NameField&) {
    return describe(*directory, at, record.spec.drive, found);
  });
}

bool WindowsPlatform::find_next(SearchRecord& record, SearchResult& found) {
  Service service(*this, false);
  WindowsDirectory* directory = drive_directory(record.spec.drive);
  return find_next_entry(directory, record, [&](size_t at, const NameField&) {
    return describe(*directory, at, record.spec.drive, found);
  });
}

// ---- reading ----

Handle WindowsPlatform::add_file(OpenFile file) {
  // Handles are numbers of the program's own, never reused while the run lasts.
  Handle handle = next_handle_++;
  files_.emplace(handle, std::move(file));
  return handle;
}

bool WindowsPlatform::open_for_reading(DriveNumber drive, const NameField& name, Handle& handle) {
  // The index as the last find left it: the logic opens the files its finds have just returned.
  const WindowsEntry* entry = lookup(drive, name, false);
  if (entry == nullptr) {
    notes_.cannot(note_name(drive, widen(field_to_host_name(name))),
                  reason(ERROR_FILE_NOT_FOUND).c_str());
    return false;
  }
  HANDLE h = open_exact(drive_directory(drive)->path_of(entry->host_name), GENERIC_READ,
                        FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) {
    notes_.cannot(note_name(drive, entry->host_name), reason(GetLastError()).c_str());
    return false;
  }
  FileFacts facts;
  if (!is_disk_file(h, facts)) {
    CloseHandle(h);
    notes_.cannot(note_name(drive, entry->host_name), "not a regular file");
    return false;
  }
  OpenFile file{h, false};
  file.size_at_open = facts.size;
  const std::string shown = note_name(drive, entry->host_name);
  handle = add_file(std::move(file));
  notes_.opened(handle, shown, facts.size);
  return true;
}

bool WindowsPlatform::open_read(const char* path, Handle& handle) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  return open_for_reading(drive, name, handle);
}

ReadResult WindowsPlatform::read(Handle handle, uint8_t* buffer, size_t count) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second.writing) return {false, 0};
  OpenFile& file = it->second;
  if (file.at_end) return {true, 0};
  size_t done = 0;
  while (done < count) {
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(file.handle, buffer + done, wanted, &n, nullptr)) {
      notes_.read_failed(handle, reason(GetLastError()).c_str());
      return {false, 0};
    }
    if (n == 0) break;
    done += n;
    file.offset += n;
    // A read that reaches the size the file had when it was opened has reached its end, as DOS
    // ends a file at the size it recorded at the open.
    if (file.offset == file.size_at_open) {
      file.at_end = true;
      break;
    }
  }
  notes_.read(handle, static_cast<int64_t>(done), 0);
  return {true, done};
}

bool WindowsPlatform::open_record_file(RecordFile& file) {
  Service service(*this, false);
  const NameField name = upper_case(file.spec.name);
  if (!is_plain_name(name)) return false;
  if (!open_for_reading(file.spec.drive, name, file.handle)) return false;
  file.record = 0;
  return true;
}

RecordRead WindowsPlatform::read_record(RecordFile& file, uint8_t* dest) {
  Service service(*this, false);
  auto it = files_.find(file.handle);
  if (it == files_.end() || it->second.writing) return RecordRead::kFailed;
  OpenFile& open_file = it->second;
  return read_record_block(file, dest, open_file.records, open_file.records_at, kRecordBlockSize,
                           [&](FileSize at, uint8_t* into, size_t count) -> int64_t {
                             OVERLAPPED where{};
                             where.Offset = static_cast<DWORD>(at);
                             where.OffsetHigh = static_cast<DWORD>(at >> 32);
                             DWORD n = 0;
                             if (!ReadFile(open_file.handle, into, static_cast<DWORD>(count), &n,
                                           &where)) {
                               return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
                             }
                             return n;
                           });
}

// ---- writing ----

bool WindowsPlatform::create(const char* path, Handle& handle) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  WindowsDirectory* directory = drive_directory(drive);
  if (directory == nullptr) return false;

  HANDLE h;
  FileFacts facts;
  bool unreadable_directory = false;
  const WindowsEntry* existing = lookup(drive, name, true, &unreadable_directory);
  // Without the directory, whether a case variant of the name exists is not known.
  if (unreadable_directory) {
    notes_.cannot(note_name(drive, widen(field_to_host_name(name))),
                  "its directory could not be read");
    return false;
  }
  const std::wstring host_name =
      existing != nullptr ? existing->host_name : widen(field_to_host_name(name));
  std::string why_not;
  if (existing != nullptr) {
    // Empty the file that has this DOS name, whatever its case, but never through a link and
    // never a read-only one: the handle is checked before anything is cut.
    h = open_exact(directory->path_of(host_name), GENERIC_WRITE, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) {
      why_not = reason(GetLastError());
    } else if (!is_disk_file(h, facts)) {
      why_not = "not a regular file";
    } else if ((facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      why_not = "a link, never written through";
    } else if ((facts.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      why_not = "the file is read-only";
    } else if (!SetEndOfFile(h)) {
      why_not = reason(GetLastError());
    }
  } else {
    // CREATE_NEW: whatever else has this name, in any case (a directory, a hidden file, a link),
    // stays as it is.
    h = CreateFileW(directory->path_of(host_name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      why_not = reason(GetLastError());
    } else if (!is_disk_file(h, facts)) {
      why_not = "not a regular file";
    }
  }
  if (h != INVALID_HANDLE_VALUE && !why_not.empty()) {
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  directory->invalidate();
  if (h == INVALID_HANDLE_VALUE) {
    notes_.cannot(note_name(drive, host_name), why_not.c_str());
    return false;
  }
  OpenFile file{h, true};
  file.buffer.reserve(kWriteBufferSize);
  handle = add_file(std::move(file));
  return true;
}

// Writes out and drops the file's buffer. 0, or the error code of the failed or short write.
uint16_t WindowsPlatform::write_out(OpenFile& file) {
  uint16_t error = 0;
  size_t done = 0;
  while (done < file.buffer.size()) {
    const DWORD wanted = static_cast<DWORD>(file.buffer.size() - done);
    DWORD n = 0;
    if (!WriteFile(file.handle, file.buffer.data() + done, wanted, &n, nullptr)) {
      error = write_error_code(GetLastError());
      break;
    }
    if (n < wanted) {
      error = kErrorDiskFull;
      break;
    }
    done += n;
  }
  file.buffer.clear();
  return error;
}

WriteResult WindowsPlatform::write(Handle handle, uint8_t byte) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || !it->second.writing) return {false, kErrorTransferArea};
  OpenFile& file = it->second;
  file.buffer.push_back(byte);
  if (file.buffer.size() < kWriteBufferSize) return {true, 0};
  uint16_t error = write_out(file);
  return {error == 0, error};
}

bool WindowsPlatform::close(Handle handle) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end()) return false;
  OpenFile& file = it->second;
  bool ok = true;
  if (file.writing) {
    if (write_out(file) != 0) ok = false;
    if (!FlushFileBuffers(file.handle)) ok = false;
  }
  notes_.closed(handle);
  if (!CloseHandle(file.handle)) ok = false;
  files_.erase(it);
  return ok;
}

// ---- deleting and renaming ----

bool WindowsPlatform::remove(DriveNumber drive, const NameField& name) {
  const WindowsEntry* entry = lookup(drive, name);
  if (entry == nullptr) return false;
  WindowsDirectory* directory = drive_directory(drive);
  // A link is deleted itself, not what it leads to.
  HANDLE h = open_exact(directory->path_of(entry->host_name), DELETE | FILE_READ_ATTRIBUTES,
                        FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_DISPOSITION_INFO disposition{TRUE};
  bool ok = GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
            SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  CloseHandle(h);
  directory->invalidate();
  return ok;
}

bool WindowsPlatform::delete_path(const char* path) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  return remove(drive, name);
}

bool WindowsPlatform::delete_file(const FileSpec& spec) {
  Service service(*this, false);
  const NameField name = upper_case(spec.name);
  if (!is_plain_name(name)) return false;
  return remove(spec.drive, name);
}

bool WindowsPlatform::rename_file(const FileSpec& spec, const NameField& new_name) {
  Service service(*this, false);
  const NameField old_field = upper_case(spec.name);
  const NameField new_field = upper_case(new_name);
  if (!is_plain_name(old_field) || !is_plain_name(new_field)) return false;
  const WindowsEntry* entry = lookup(spec.drive, old_field);
  if (entry == nullptr) return false;
  const std::wstring old_host = entry->host_name;
  // Any case variant of the new name that is a DOS file counts as the new name existing.
  if (lookup(spec.drive, new_field) != nullptr) return false;
  WindowsDirectory* directory = drive_directory(spec.drive);
  DWORD error = 0;
  // ReplaceIfExists off: the rename fails when the new name exists, in any case, and never
  // replaces a file.
  return rename_in(*directory, old_host, widen(field_to_host_name(new_field)), false, error);
}

bool WindowsPlatform::rename_in(WindowsDirectory& directory, const std::wstring& from,
                                const std::wstring& to, bool replace, DWORD& error) {
  error = 0;
  HANDLE h = open_exact(directory.path_of(from), DELETE | SYNCHRONIZE, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  // The new name is given as the directory's full path in the system's own form, so that it
  // lands there whatever the current directory.
  const std::wstring target = system_path(directory.path_of(to));
  const size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<uint8_t> request(sizeof(FILE_RENAME_INFO) + name_bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(request.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  memcpy(rename->FileName, target.data(), name_bytes);
  bool ok = SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(request.size()));
  error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
      error == ERROR_INVALID_FUNCTION) {
    // A file system that cannot rename through a handle: a move by name. Without
    // MOVEFILE_REPLACE_EXISTING it fails when the new name exists; with it, the system still
    // refuses to replace a read-only file.
    ok = MoveFileExW(directory.path_of(from).c_str(), directory.path_of(to).c_str(),
                     MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0)) != 0;
    error = ok ? 0 : GetLastError();
  }
  directory.invalidate();
  return ok;
}

// Puts the new file in place with one rename that replaces the old one, so that the name holds
// the old file or the new one at every instant. The old file is the DOS file of that name,
// whatever its case; it is replaced only when it is a writable file. The system itself refuses
// to replace a read-only file, so a file made read-only after the check is kept as well.
ReplaceResult WindowsPlatform::replace_file(const FileSpec& spec, const NameField& new_name) {
  Service service(*this, false);
  const NameField old_field = upper_case(spec.name);
  const NameField new_field = upper_case(new_name);
  WindowsDirectory* directory = drive_directory(spec.drive);
  if (!is_plain_name(old_field) || !is_plain_name(new_field) || directory == nullptr) {
    return ReplaceResult::kFailed;
  }
  const WindowsEntry* entry = lookup(spec.drive, old_field);
  if (entry == nullptr) return ReplaceResult::kFailed;
  const std::wstring from = entry->host_name;
  bool unreadable_directory = false;
  const WindowsEntry* target = lookup(spec.drive, new_field, true, &unreadable_directory);
  if (unreadable_directory) return ReplaceResult::kFailed;

  std::wstring to;
  bool replace = false;
  if (target != nullptr) {
    to = target->host_name;
    // Through a link, as the DOS view sees the file; the rename replaces the link itself.
    HANDLE h = open_exact(directory->path_of(to), FILE_READ_ATTRIBUTES, 0);
    if (h == INVALID_HANDLE_VALUE) return ReplaceResult::kFailed;
    FileFacts facts;
    const bool file = is_disk_file(h, facts);
    CloseHandle(h);
    if (!file) return ReplaceResult::kNotAFile;
    // The link's own attribute counts as well: a read-only link is not replaced either.
    const DWORD own = GetFileAttributesW(directory->path_of(to).c_str());
    if ((facts.attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
        (own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_READONLY) != 0)) {
      return ReplaceResult::kReadOnly;
    }
    replace = true;
  } else {
    // No DOS file of that name: what has the name in any case (a directory, a hidden file, a
    // link to nothing) is not replaced.
    to = widen(field_to_host_name(new_field));
    if (GetFileAttributesW(directory->path_of(to).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return ReplaceResult::kNotAFile;
    }
  }
  DWORD error = 0;
  if (!rename_in(*directory, from, to, replace, error)) {
    if (replace && error == ERROR_ACCESS_DENIED) {
      // Made read-only since the check, or held open by another program: kept as it was.
      const DWORD now = GetFileAttributesW(directory->path_of(to).c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_READONLY) != 0) {
        return ReplaceResult::kReadOnly;
      }
    }
    report_host_failure(narrow(from) + " not renamed to " + narrow(to), error);
    return ReplaceResult::kFailed;
  }
  return ReplaceResult::kReplaced;
}

// ---- break and termination ----

void WindowsPlatform::set_break_handler(BreakHandler* handler) {
  Service service(*this, false);
  break_handler_ = handler;
}

void WindowsPlatform::set_break_checking(bool on) {
  Service service(*this, false);
  break_checking_ = on;
}

void WindowsPlatform::terminate(uint8_t status) {
  // No break check here: the process is ending anyway.
  // The run's last line has no line end of its own; on a console, and with --lf, one is added
  // so that the prompt, or the last line a reader gets, stands on a line of its own.
  if ((lf_line_ends_ || console_is_terminal_) && last_console_char_ != '\n') {
    if (!lf_line_ends_) console_put('\r');
    console_put('\n');
  }
  flush_console();
  if (command_line_.first.name.chars[0] != ' ') {
    // A list-making run: say how many files of the pattern's directory it could not see.
    const DriveNumber drive = command_line_.first.drive;
    if (WindowsDirectory* directory = drive_directory(drive)) {
      notes_.add(unseen_files_message(directory->unseen(),
                                      drive == 0 ? "" : directory_names_[drive]));
    }
  }
  notes_.ending();
  // A run whose report or list could not be made as the console says did not do all it was asked.
  if (host_failed_ && status == 0) status = 1;
  ExitProcess(status);
}

}  // namespace tally
