// The platform services on every host: the console, the search and the reads. Every service
// checks for a pending break on entry and on return; files are reached only through the DOS view
// of the drives' directories.
#include "platform/host/dos_view.h"

#include <string.h>

#include <algorithm>

#include "platform/host/host_names.h"
#include "platform/host/host_search.h"

namespace tally {

DosView::DosView(const HostOptions& options, FileSource& source, HostSystem& system)
    : source_(source),
      system_(system),
      command_line_(options.command_line),
      console_is_terminal_(system.console_is_terminal()),
      lf_line_ends_(options.lf_line_ends),
      notes_(2, system.errors_are_terminal()) {
  directories_.push_back(options.current_directory);
  for (const std::string& directory : options.drive_directories) directories_.push_back(directory);
  for (const std::string& directory : directories_) {
    SourceError error;
    const int opened = directory.empty() ? -1 : source_.open_directory(directory, error);
    indexes_.push_back(std::make_unique<DirectoryIndex>(source_, opened));
    // A directory that was given and cannot be opened is no empty drive: every search there fails,
    // and the reason goes to standard error.
    if (opened < 0 && !directory.empty()) {
      indexes_.back()->set_unopened(error);
      notes_.add("tally: " + directory + ": cannot read the directory: " + error.reason + "\n");
    }
  }
}

DosView::~DosView() {
  flush_console();
  drop_found_open();
  for (auto& [handle, file] : files_) {
    if (file.writing) write_out(file);
    SourceError error;
    source_.close_file(file.file, error);
  }
}

std::string DosView::note_name(DriveNumber drive, const std::string& host_name) const {
  if (drive >= directories_.size()) return host_name;
  if (drive == 0 && shown_directory_.empty()) return host_name;
  const std::string& directory = drive == 0 ? shown_directory_ : directories_[drive];
  const char separator = system_.separator();
  const char last = directory.empty() ? separator : directory.back();
  if (last == '/' || last == separator) return directory + host_name;
  return directory + separator + host_name;
}

CommandLine DosView::command_line() {
  Service service(*this, false);
  return command_line_;
}

// ---- console ----

void DosView::console_put(char c) {
  if (console_lost_) return;
  if (c == '\r' && lf_line_ends_) return;  // --lf: lines end in LF alone
  // On a terminal, a control character from a list line or a name (an escape sequence can retitle
  // or clear the screen) is shown as ^ and its letter; into a pipe or a file every byte stays.
  const unsigned char byte = static_cast<unsigned char>(c);
  if (console_is_terminal_ && (byte < 0x20 || byte == 0x7F) && c != '\t' && c != '\r' &&
      c != '\n') {
    console_put('^');
    c = static_cast<char>(byte ^ 0x40);
  }
  if (holding_) {
    held_ += c;
    if (held_.size() - held_prefix_ > hold_limit_) release(true);
    return;
  }
  last_console_char_ = c;
  if (console_used_ == console_.size()) flush_console();
  if (console_lost_) return;
  console_[console_used_++] = c;
  // A note waiting goes out after the console line it belongs to, also where both streams go
  // to one pipe or file.
  if (c == '\n' && (console_is_terminal_ || notes_.pending())) flush_console();
  if (c == '\n') notes_.write_pending();
}

void DosView::flush_console() {
  if (console_is_terminal_) notes_.erase_progress();  // it stands on the console's line
  size_t done = 0;
  while (done < console_used_ && !console_lost_) {
    size_t written = 0;
    SourceError error;
    const ConsoleWrite outcome =
        system_.write_console(console_.data() + done, console_used_ - done, written, error);
    done += written;
    // A break that interrupted a blocked write: what was shown so far stays shown, the rest goes
    // out once the reader takes it, and the break is taken at the next service.
    if (outcome == ConsoleWrite::kWritten || outcome == ConsoleWrite::kAgain) continue;
    // The output cannot take the text: display has no failure path, so it is dropped from here
    // on. A reader that went away (`| head`) is no failure of the run; anything else is.
    console_lost_ = true;
    if (outcome == ConsoleWrite::kFailed) report_host_failure("standard output", error.reason);
  }
  console_used_ = 0;
}

void DosView::report_host_failure(const std::string& what, const std::string& reason) {
  notes_.add("tally: " + what + ": " + reason + "\n");
  notes_.write_pending();
  host_failed_ = true;
  run_failed_ = true;
}

void DosView::display_char(char c) {
  Service service(*this, true);
  console_put(c);
}

void DosView::display_string(const char* text) {
  Service service(*this, true);
  for (const char* p = text; *p != '$' && *p != '\0'; ++p) console_put(*p);
}

// ---- search ----

DirectoryIndex* DosView::drive_index(DriveNumber drive) {
  if (drive >= indexes_.size() || !indexes_[drive]->present()) return nullptr;
  return indexes_[drive].get();
}

const DirectoryEntry* DosView::lookup(DriveNumber drive, const NameField& name, bool refresh,
                                      bool* failed) {
  if (failed != nullptr) *failed = false;
  DirectoryIndex* index = drive_index(drive);
  if (index == nullptr) return nullptr;
  if (refresh) index->refresh();
  int64_t at = index->find(name);
  if (index->failed()) {
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  return at < 0 ? nullptr : &index->entries()[static_cast<size_t>(at)];
}

void DosView::drop_found_open() {
  if (found_open_.file < 0) return;
  SourceError error;
  source_.close_file(found_open_.file, error);
  found_open_.file = -1;
}

// Fills `found` from entry `at`. The size is the one the first find of the entry saw since the
// directory was read: looked up once, not at every step of a resumed search (a file's CRC is read
// to its end whatever size the find reported). The size comes from opening the file, which is
// kept open for the open that follows a find: one open and one look at the file, not a look by
// name and then another open. False when it is no longer a file: gone, or something else now.
// A file that cannot be opened or looked at for any other reason is still found, and fails its
// open: an I/O error must not make a file look absent.
bool DosView::describe(DirectoryIndex& index, size_t at, DriveNumber drive,
                       const NameField& pattern, SearchResult& found) {
  DirectoryEntry& entry = index.entry(at);
  if (entry.size < 0) {
    source_.found(index, at, pattern);
    FileFacts facts;
    SourceError error;
    SourceFile file = -1;
    if (source_.open_file(index.directory(), entry.host_name, ReadKind::kExamine, file, facts,
                          error)) {
      if (!facts.regular) {
        source_.close_file(file, error);
        return false;
      }
      drop_found_open();
      found_open_ = FoundOpen{file, drive, entry.host_name, facts.size};
    } else if (!source_.look(index.directory(), entry.host_name, true, facts, error)) {
      if (error.kind == Failure::kGone) return false;
      entry.unreadable = true;
      facts.size = 0;
    } else if (!facts.regular) {
      return false;
    }
    entry.size = static_cast<int64_t>(facts.size);
  }
  found.drive = drive;
  found.name = entry.name;
  found.size = static_cast<FileSize>(entry.size);
  return true;
}

bool DosView::find_first(SearchRecord& record, SearchResult& found) {
  Service service(*this, false);
  DirectoryIndex* index = drive_index(record.spec.drive);
  const bool any = find_first_entry(index, record, [&](size_t at, const NameField& pattern) {
    return describe(*index, at, record.spec.drive, pattern, found);
  });
  // The console says only that the directory could not be read: standard error says why.
  if (record.failed && !index->failure().reason.empty()) {
    notes_.cannot(directories_[record.spec.drive], index->failure().reason.c_str());
  }
  return any;
}

bool DosView::find_next(SearchRecord& record, SearchResult& found) {
  Service service(*this, false);
  DirectoryIndex* index = drive_index(record.spec.drive);
  return find_next_entry(index, record, [&](size_t at, const NameField& pattern) {
    return describe(*index, at, record.spec.drive, pattern, found);
  });
}

// ---- reading ----

Handle DosView::add_file(OpenFile file) {
  // Handles are numbers of the program's own, never reused while the run lasts.
  Handle handle = next_handle_++;
  files_.emplace(handle, std::move(file));
  return handle;
}

bool DosView::open_for_reading(DriveNumber drive, const NameField& name, bool stream,
                               Handle& handle) {
  // The index as the last find left it: the logic opens the files its finds have just returned.
  // Either that find's open is taken over, or the open below checks what the name is now.
  const DirectoryEntry* entry = lookup(drive, name, false);
  if (entry == nullptr) {
    notes_.cannot(note_name(drive, field_to_host_name(name)), "No such file or directory");
    return false;
  }
  if (entry->unreadable) {
    notes_.cannot(note_name(drive, entry->host_name), "its directory entry could not be examined");
    return false;
  }
  OpenFile file;
  file.drive = drive;
  if (found_open_.file >= 0 && found_open_.drive == drive &&
      found_open_.host_name == entry->host_name) {
    // The find that returned this file opened it already.
    file.file = found_open_.file;
    file.size_at_open = found_open_.size;
    found_open_.file = -1;
  } else {
    FileFacts facts;
    SourceError error;
    if (!source_.open_file(drive_index(drive)->directory(), entry->host_name,
                           stream ? ReadKind::kExamine : ReadKind::kRecords, file.file, facts,
                           error)) {
      notes_.cannot(note_name(drive, entry->host_name), error.reason.c_str());
      return false;
    }
    if (!facts.regular) {
      source_.close_file(file.file, error);
      notes_.cannot(note_name(drive, entry->host_name), "not a regular file");
      return false;
    }
    file.size_at_open = facts.size;
  }
  if (stream) source_.will_read(file.file, file.size_at_open);
  const std::string shown = note_name(drive, entry->host_name);
  const FileSize size = file.size_at_open;
  handle = add_file(std::move(file));
  notes_.opened(handle, shown, size);
  return true;
}

bool DosView::open_read(const char* path, Handle& handle) {
  Service service(*this, false);
  // On a terminal the entry's name is shown before its file is read, however long that takes.
  if (console_is_terminal_) flush_console();
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  return open_for_reading(drive, name, true, handle);
}

ReadResult DosView::read(Handle handle, uint8_t* buffer, size_t count) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second.writing) return {false, 0};
  OpenFile& file = it->second;
  if (file.at_end) return {true, 0};
  size_t done = 0;
  while (done < count) {
    SourceError error;
    const int64_t n = source_.read(file.file, buffer + done, count - done, error);
    if (n < 0) {
      if (error.reason.empty()) {
        notes_.read(handle, -1, 0);
      } else {
        notes_.read_failed(handle, error.reason.c_str());
      }
      return {false, 0};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    file.offset += static_cast<FileSize>(n);
    // A read that reaches the size the file had when it was opened has reached its end, as DOS
    // ends a file at the size it recorded at the open: neither this read nor the next one asks
    // the system again only to hear that nothing follows.
    if (file.offset == file.size_at_open) {
      file.at_end = true;
      break;
    }
  }
  notes_.read(handle, static_cast<int64_t>(done), 0);
  return {true, done};
}

ReadView DosView::read_in_place(Handle handle, uint8_t* buffer, size_t count) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second.writing) return ReadView{false, 0, buffer};
  OpenFile& file = it->second;
  if (file.at_end) return ReadView{true, 0, buffer};
  SourceError error;
  const uint8_t* data = buffer;
  const int64_t n = source_.view(file.file, buffer, count, data, error);
  if (n < 0) {
    if (error.reason.empty()) {
      notes_.read(handle, -1, 0);
    } else {
      notes_.read_failed(handle, error.reason.c_str());
    }
    return ReadView{false, 0, buffer};
  }
  file.offset += static_cast<FileSize>(n);
  if (n == 0 || file.offset == file.size_at_open) file.at_end = true;
  notes_.read(handle, n, 0);
  return ReadView{true, static_cast<size_t>(n), data};
}

// Served only for the file the last find opened, under the conditions in which the open that
// follows would take that open over, and only when the source holds the file's CRC for it.
bool DosView::known_crc(DriveNumber drive, const NameField& name, FileSize size, uint16_t& crc) {
  Service service(*this, false);
  if (found_open_.file < 0 || found_open_.drive != drive || found_open_.size != size) return false;
  const DirectoryEntry* entry = lookup(drive, upper_case(name), false);
  if (entry == nullptr || entry->unreadable || entry->host_name != found_open_.host_name ||
      !source_.known_crc(found_open_.file, crc)) {
    return false;
  }
  drop_found_open();
  return true;
}

bool DosView::open_record_file(RecordFile& file) {
  Service service(*this, false);
  const NameField name = upper_case(file.spec.name);
  if (!is_plain_name(name)) return false;
  // A list is read record by record, some kilobytes a call: nothing reads it ahead.
  if (!open_for_reading(file.spec.drive, name, false, file.handle)) return false;
  file.record = 0;
  return true;
}

RecordRead DosView::read_record(RecordFile& file, uint8_t* dest) {
  Service service(*this, false);
  auto it = files_.find(file.handle);
  if (it == files_.end() || it->second.writing) return RecordRead::kFailed;
  OpenFile& open_file = it->second;
  return read_record_block(file, dest, open_file.records, open_file.records_at, kRecordBlockSize,
                           [&](FileSize at, uint8_t* into, size_t count) -> int64_t {
                             SourceError error;
                             return source_.read_at(open_file.file, at, into, count, error);
                           });
}

// ---- break ----

void DosView::set_break_handler(BreakHandler* handler) {
  Service service(*this, false);
  break_handler_ = handler;
}

void DosView::set_break_checking(bool on) {
  Service service(*this, false);
  break_checking_ = on;
}

}  // namespace tally
