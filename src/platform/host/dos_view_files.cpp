// The platform services on every host that change files: create, write and close, delete and
// replace, and the end of the run. The read-only rule, what is never replaced and which file a
// delete touches are decided here, once for every source.
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "platform/host/dos_view.h"
#include "platform/host/host_names.h"

namespace tally {
namespace {

uint16_t write_error_code(Failure kind) {
  switch (kind) {
    case Failure::kDiskFull:
      return kErrorDiskFull;
    case Failure::kBadHandle:
      return kErrorTransferArea;
    default:
      return kErrorWriteFault;
  }
}

// Lists wait to be put in place until this many wait, or the first has waited this long: a walk
// that is killed loses at most that much of its work, and the directories held open for them
// stay few.
constexpr size_t kListsPlacedTogether = 128;
constexpr int64_t kListWaitMilliseconds = 1000;

int64_t monotonic_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool DosView::create(const char* path, Handle& handle) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  DirectoryIndex* index = drive_index(drive);
  if (index == nullptr) return false;
  const int directory = index->directory();

  bool unreadable_directory = false;
  const DirectoryEntry* existing = lookup(drive, name, true, &unreadable_directory);
  // Without the directory, whether a case variant of the name exists is not known.
  if (unreadable_directory) {
    notes_.cannot(note_name(drive, field_to_host_name(name)),
                  ("its directory could not be read: " + index->failure().reason).c_str());
    return false;
  }
  const std::string host_name =
      existing != nullptr ? existing->host_name : field_to_host_name(name);
  FileFacts facts;
  SourceError error;
  if (existing != nullptr) {
    // Empty the file that has this DOS name, whatever its case, but never through a link and
    // never a read-only one.
    if (!source_.look(directory, host_name, false, facts, error)) {
      notes_.cannot(note_name(drive, host_name), error.reason.c_str());
      return false;
    }
    if (!facts.regular || facts.link || facts.read_only) {
      notes_.cannot(note_name(drive, host_name),
                    facts.link       ? "a link, never written through"
                    : facts.regular ? "the file is read-only"
                                    : "not a regular file");
      return false;
    }
  }
  // A new file never replaces whatever else has this exact name (a directory, a dangling link).
  SourceFile file = -1;
  const bool made = source_.create(directory, host_name, existing != nullptr, file, facts, error);
  index->invalidate();
  if (!made) {
    notes_.cannot(note_name(drive, host_name), error.reason.c_str());
    return false;
  }
  if (!facts.regular) {
    source_.close_file(file, error);
    notes_.cannot(note_name(drive, host_name), "not a regular file");
    // A file this call made is not left behind for a create that failed.
    if (existing == nullptr) source_.remove(directory, host_name, error);
    return false;
  }
  created_ = Created{true, drive, name, host_name, facts.volume, facts.file};
  OpenFile open;
  open.file = file;
  open.drive = drive;
  open.writing = true;
  open.buffer.reserve(kWriteBufferSize);
  handle = add_file(std::move(open));
  return true;
}

// Writes out and drops the file's buffer. 0, or the error code of the failed or short write.
uint16_t DosView::write_out(OpenFile& file) {
  uint16_t code = 0;
  size_t done = 0;
  while (done < file.buffer.size()) {
    const size_t wanted = file.buffer.size() - done;
    SourceError error;
    const int64_t n = source_.write(file.file, file.buffer.data() + done, wanted, error);
    if (n < 0) {
      code = write_error_code(error.kind);
      break;
    }
    if (static_cast<size_t>(n) < wanted) {
      code = kErrorDiskFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  file.buffer.clear();
  return code;
}

WriteResult DosView::write(Handle handle, uint8_t byte) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end() || !it->second.writing) return {false, kErrorTransferArea};
  OpenFile& file = it->second;
  file.buffer.push_back(byte);
  if (file.buffer.size() < kWriteBufferSize) return {true, 0};
  uint16_t error = write_out(file);
  return {error == 0, error};
}

bool DosView::close(Handle handle) {
  Service service(*this, false);
  auto it = files_.find(handle);
  if (it == files_.end()) return false;
  OpenFile& file = it->second;
  bool ok = true;
  SourceError error;
  if (file.writing) {
    if (write_out(file) != 0) ok = false;
    // In groups, the file's flush is the next flush of its file system, before it is put in
    // place (and a file that is not put in place needs none).
    DirectoryIndex* index = group_flushes_ && source_.groups_file_flushes()
                                ? drive_index(file.drive)
                                : nullptr;
    if (!(index != nullptr ? source_.defer_sync(index->directory(), error)
                           : source_.sync(file.file, error))) {
      ok = false;
    }
  }
  notes_.closed(handle);
  if (!source_.close_file(file.file, error)) ok = false;
  files_.erase(it);
  return ok;
}

// ---- deleting and putting in place ----

const std::string* DosView::created_file(DriveNumber drive, const NameField& name) {
  if (!created_.valid || created_.drive != drive ||
      memcmp(created_.name.chars, name.chars, kNameFieldLength) != 0) {
    return nullptr;
  }
  DirectoryIndex* index = drive_index(drive);
  if (index == nullptr) return nullptr;
  FileFacts facts;
  SourceError error;
  // Gone, or another file by now: not ours. A look that fails otherwise leaves the name ours.
  if (source_.look(index->directory(), created_.host_name, false, facts, error)
          ? facts.volume != created_.volume || facts.file != created_.file
          : error.kind == Failure::kGone) {
    return nullptr;
  }
  return &created_.host_name;
}

bool DosView::remove(DriveNumber drive, const NameField& name) {
  DirectoryIndex* index = drive_index(drive);
  if (index == nullptr) return false;
  // A file a find holds open may not go away until it is closed (Windows keeps its name).
  drop_found_open();
  SourceError error;
  if (const std::string* created = created_file(drive, name)) {
    // The file this run created: deleted by the name it was created under, with no read of the
    // directory that could fail and leave it behind.
    bool ok = source_.remove(index->directory(), *created, error);
    index->invalidate();
    if (ok) created_.valid = false;
    return ok;
  }
  const DirectoryEntry* entry = lookup(drive, name);
  if (entry == nullptr) return false;
  const std::string host_name = entry->host_name;
  FileFacts facts;
  if (!source_.look(index->directory(), host_name, true, facts, error) || facts.read_only) {
    return false;
  }
  bool ok = source_.remove(index->directory(), host_name, error);
  index->invalidate();
  return ok;
}

bool DosView::delete_path(const char* path) {
  Service service(*this, false);
  DriveNumber drive;
  NameField name;
  if (!parse_dos_path(path, drive, name)) return false;
  return remove(drive, name);
}

// Puts the new file in place with one rename that replaces the old one, so that the name holds the
// old file or the new one at every instant, then makes the directory durable. The old file is the
// DOS file of that name, whatever its case; it is replaced only when it is a writable file.
ReplaceResult DosView::replace_file(const FileSpec& spec, const NameField& new_name) {
  Service service(*this, false);
  const NameField old_field = upper_case(spec.name);
  const NameField new_field = upper_case(new_name);
  DirectoryIndex* index = drive_index(spec.drive);
  if (!is_plain_name(old_field) || !is_plain_name(new_field) || index == nullptr) {
    return ReplaceResult::kFailed;
  }
  std::string from;
  if (const std::string* created = created_file(spec.drive, old_field)) {
    from = *created;
  } else if (const DirectoryEntry* entry = lookup(spec.drive, old_field)) {
    from = entry->host_name;
  } else {
    return ReplaceResult::kFailed;
  }
  bool unreadable_directory = false;
  const DirectoryEntry* target = lookup(spec.drive, new_field, true, &unreadable_directory);
  if (unreadable_directory) return ReplaceResult::kFailed;

  const int directory = index->directory();
  drop_found_open();
  std::string to;
  FileFacts facts;
  SourceError error;
  bool ok;
  if (target != nullptr) {
    to = target->host_name;
    // Through a link, as the DOS view sees the file; the rename replaces the link itself. A link
    // that is read-only itself is kept as well.
    if (!source_.look(directory, to, true, facts, error)) return ReplaceResult::kFailed;
    if (!facts.regular) return ReplaceResult::kNotAFile;
    if (facts.read_only) return ReplaceResult::kReadOnly;
    if (source_.look(directory, to, false, facts, error) && facts.read_only) {
      return ReplaceResult::kReadOnly;
    }
    if (const auto waits = wait_in_group(spec.drive, directory, from, to, true)) return *waits;
    ok = source_.replace(directory, from, to, error);
    // Made read-only since the look: the system refused, and the file is kept as it was.
    SourceError look_error;
    if (!ok && source_.look(directory, to, false, facts, look_error) && facts.read_only) {
      index->invalidate();
      return ReplaceResult::kReadOnly;
    }
  } else {
    // No DOS file of that name: what has the exact name (a directory, a FIFO, a dangling link)
    // is not replaced.
    to = field_to_host_name(new_field);
    if (source_.look(directory, to, false, facts, error)) return ReplaceResult::kNotAFile;
    if (const auto waits = wait_in_group(spec.drive, directory, from, to, false)) return *waits;
    ok = source_.rename_new(directory, from, to, error);
  }
  index->invalidate();
  if (!ok) {
    report_host_failure(from + " not renamed to " + to, error.reason);
    return ReplaceResult::kFailed;
  }
  if (created_.valid && created_.host_name == from) created_.valid = false;
  // The rename is in the directory: until the directory is on disk, a power loss can undo it.
  if (!(group_flushes_ ? source_.defer_sync(directory, error)
                       : source_.sync_directory(directory, error))) {
    report_host_failure("directory not flushed to disk", error.reason);
  }
  // Where only a hard link could put the file in place, the old name may still be there.
  if (source_.look(directory, from, false, facts, error) &&
      !source_.remove(directory, from, error)) {
    report_host_failure(to + " is in place, " + from + " not removed", error.reason);
  }
  return ReplaceResult::kReplaced;
}

// ---- lists put in place in groups ----

// In groups, the new file waits to be put in place with the others: kReplaced, as its run may
// say. Nothing where it is put in place now (no groups, or the directory cannot be held open for
// it): then it is flushed first, if its close did not, and kFailed when that flush failed.
std::optional<ReplaceResult> DosView::wait_in_group(DriveNumber drive, int directory,
                                                    const std::string& from,
                                                    const std::string& to, bool replacing) {
  if (!group_flushes_ || !source_.groups_file_flushes()) return std::nullopt;
  SourceError error;
  const int held = source_.hold_directory(directory, error);
  if (held >= 0) {
    if (waiting_.empty()) first_waiting_ = monotonic_milliseconds();
    waiting_.push_back(WaitingList{held, from, to, replacing, note_name(drive, from),
                                   note_name(drive, to), shown_directory_});
    if (created_.valid && created_.host_name == from) created_.valid = false;
    return ReplaceResult::kReplaced;
  }
  if (source_.sync_deferred(error)) return std::nullopt;
  report_host_failure("files not flushed to disk", error.reason);
  return ReplaceResult::kFailed;
}

bool DosView::put_in_place(const WaitingList& list) {
  SourceError error;
  FileFacts facts;
  bool ok;
  if (list.replacing) {
    // Made read-only, or something else than a file, since its run looked: kept as it is.
    if (source_.look(list.directory, list.to, true, facts, error) &&
        (!facts.regular || facts.read_only)) {
      group_failure(list.shown_to + " kept as it was, the new list left as " + list.from,
                    facts.regular ? "the file is read-only" : "not a regular file");
      return false;
    }
    ok = source_.replace(list.directory, list.from, list.to, error);
  } else {
    ok = source_.rename_new(list.directory, list.from, list.to, error);
  }
  if (!ok) {
    group_failure(list.shown_from + " not renamed to " + list.to, error.reason);
    return false;
  }
  if (!source_.defer_sync(list.directory, error)) {
    group_failure(list.shown_to + ": directory not flushed to disk", error.reason);
  }
  // Where only a hard link could put the file in place, the old name may still be there.
  if (source_.look(list.directory, list.from, false, facts, error) &&
      !source_.remove(list.directory, list.from, error)) {
    group_failure(list.shown_to + " is in place, " + list.from + " not removed", error.reason);
  }
  return true;
}

bool DosView::place_lists(bool all) {
  if (!all && (waiting_.empty() ||
               (waiting_.size() < kListsPlacedTogether &&
                monotonic_milliseconds() - first_waiting_ < kListWaitMilliseconds))) {
    return true;
  }
  const bool failed_before = host_failed_;
  SourceError error;
  // Every waiting list on stable storage before any replaces an old one.
  const bool flushed = source_.sync_deferred(error);
  for (const WaitingList& list : waiting_) {
    bool placed = false;
    if (flushed) {
      placed = put_in_place(list);
    } else {
      // Perhaps not all on disk: the old list stays, and the new one goes.
      SourceError ignored;
      source_.remove(list.directory, list.from, ignored);
      group_failure(list.shown_to + " kept as it was: the new list was not flushed to disk",
                    error.reason);
    }
    if (!placed && !list.replacing) not_placed_.push_back(list.directory_shown);
    source_.close_directory(list.directory);
  }
  waiting_.clear();
  // The renames: on stable storage in one step again.
  if (flushed && !source_.sync_deferred(error)) {
    group_failure("directories not flushed to disk", error.reason);
  }
  // The directory under way may have changed under its index.
  if (!indexes_.empty() && indexes_[0] != nullptr) indexes_[0]->invalidate();
  return host_failed_ == failed_before;
}

void DosView::group_failure(const std::string& what, const std::string& reason) {
  note("tally: " + what + ": " + reason + "\n");
  host_failed_ = true;
}

// ---- termination ----

void DosView::terminate(uint8_t status) {
  // No break check here: the run is ending anyway.
  // Say how many files of the run's directory it could not see: those of the pattern's directory
  // in a list-making run, those of the list's in a check.
  const bool checking = command_line_.first.name.chars[0] == ' ';
  const DriveNumber drive = checking ? 0 : command_line_.first.drive;
  if (DirectoryIndex* index = drive_index(drive)) {
    if (!index->failed()) {
      notes_.add(unseen_files_message(
          index->unseen(), drive == 0 ? shown_directory_ : directories_[drive], checking));
    }
  }
  // A run whose report or list could not be made as the console says did not do all it was asked.
  if (run_failed_ && status == 0) status = 1;
  if (returning_) {
    if (last_console_char_ == '\n' || console_lost_) notes_.write_pending();
    throw RunEnded{status};
  }
  system_.exit(finish_output(status));
  abort();  // never reached: the system's exit does not return
}

}  // namespace tally
