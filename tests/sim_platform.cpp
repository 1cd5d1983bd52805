// The simulated platform.
#include "sim_platform.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "checksum/crc.h"
#include "platform/dos_parse.h"
#include "run/run.h"

namespace tally {
namespace {

// Only ASCII a–z are raised; every other byte, including those with the top bit set, is returned
// unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Only '?' is a wildcard here, matching any character including a blank. Each of the other
// positions of the name field must equal the name's character, ignoring case.
bool matches(const NameField& pattern, const NameField& name) {
  for (int i = 0; i < kNameFieldLength; ++i) {
    if (pattern.chars[i] != '?' && upper(pattern.chars[i]) != upper(name.chars[i])) return false;
  }
  return true;
}

// "D:NAME    .EXT" (drive letter @ for the current drive) or "NAME.EXT" into drive and DOS name.
void split_path(const char* path, int& drive, std::string& name) {
  drive = 0;
  std::string p(path);
  if (p.size() >= 2 && p[1] == ':') {
    // Subtracting 0x40 from the upper-cased letter numbers the drives: '@' gives 0 (the current
    // drive), 'A' gives 1, 'B' gives 2.
    drive = upper(p[0]) - 0x40;
    p = p.substr(2);
  }
  // The split is at the first dot. Trailing blanks are trimmed from both parts, so the padded form
  // "NAME    .EXT" and the short "NAME.EXT" give the same name.
  std::string base = p, ext;
  size_t dot = p.find('.');
  if (dot != std::string::npos) {
    base = p.substr(0, dot);
    ext = p.substr(dot + 1);
  }
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  name = ext.empty() ? base : base + "." + ext;
}

}  // namespace

// The first `kNameLength` characters are the base and the rest the extension. Trailing blanks are
// dropped from each, and the dot only appears with a non-empty extension. For example, "B
// TXT" gives "B.TXT" and "EMPTY      " gives "EMPTY".
std::string dos_name(const NameField& name) {
  std::string base(name.chars, kNameLength), ext(name.chars + kNameLength, kExtensionLength);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

// The field is blank-filled and then takes the text before the first dot as the base and the text
// after it as the extension. Each is cut to its length, and case is left as given.
NameField name_field(const std::string& name) {
  NameField field;
  std::memset(field.chars, ' ', sizeof field.chars);
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::memcpy(field.chars, base.data(), std::min<size_t>(base.size(), kNameLength));
  std::memcpy(field.chars + kNameLength, ext.data(), std::min<size_t>(ext.size(), kExtensionLength));
  return field;
}

// A file already present under the same name, ignoring case, is overwritten where it stands. A new
// file is appended, so directory order is insertion order.
void SimPlatform::put_file(int drive, const std::string& name, const std::string& data,
                           bool read_only) {
  if (SimFile* existing = find(drive, name)) {
    existing->data = data;
    existing->read_only = read_only;
    return;
  }
  drives[drive].push_back(SimFile{name, data, read_only});
}

const SimFile* SimPlatform::file(int drive, const std::string& name) const {
  return const_cast<SimPlatform*>(this)->find(drive, name);
}

// This uses `find`, unlike `search`, so asking about an unused drive does not create it; the list
// is simply empty.
std::vector<std::string> SimPlatform::names(int drive) const {
  std::vector<std::string> out;
  auto it = drives.find(drive);
  if (it != drives.end()) {
    for (const SimFile& f : it->second) out.push_back(f.name);
  }
  return out;
}

// True while any handle opened by `create` is still open.
bool SimPlatform::writing() const {
  for (const auto& open : handles_) {
    if (open.second.writable) return true;
  }
  return false;
}

// The pointer refers into the drive's vector and is invalidated by any later insertion into, or
// erasure from, that drive.
SimFile* SimPlatform::find(int drive, const std::string& name) {
  auto it = drives.find(drive);
  if (it == drives.end()) return nullptr;
  for (SimFile& f : it->second) {
    if (same_name(f.name, name)) return &f;
  }
  return nullptr;
}

// Every service call's check is counted. When the count reaches `break_at_check`, the break
// becomes pending and stays pending until a handler is set, then is delivered once.
void SimPlatform::check_break() {
  ++break_checks;
  if (break_checks == faults.break_at_check) break_pending_ = true;
  if (break_pending_ && handler_ != nullptr) {
    break_pending_ = false;
    handler_->on_break();
  }
}

CommandLine SimPlatform::command_line() { return command; }

void SimPlatform::display_char(char c) {
  enter();
  console.push_back(c);
  check_break();
}

// Text runs up to a '$', and the '$' itself is not shown.
void SimPlatform::display_string(const char* text) {
  enter();
  while (*text != '$') console.push_back(*text++);
  check_break();
}

// The scan starts at index `from`. On a match, `position` becomes the index after it, so the next
// call resumes there; for example, a match at index 1 leaves 2. With no match, `position` is set
// to the end so later calls keep failing. `drives[]` creates an empty drive if it is absent.
bool SimPlatform::search(SearchRecord& record, size_t from, SearchResult& found) {
  std::vector<SimFile>& files = drives[record.spec.drive];
  for (size_t i = from; i < files.size(); ++i) {
    NameField name = name_field(files[i].name);
    if (matches(record.spec.name, name)) {
      record.position = static_cast<uint32_t>(i + 1);
      found.drive = record.spec.drive;
      found.name = name;
      found.size = files[i].data.size();
      return true;
    }
  }
  record.position = static_cast<uint32_t>(files.size());
  return false;
}

// Finds are counted across calls. The `fail_find_at`-th call fails, and so does every later one
// when `finds_keep_failing` is set; 0 turns this off.
bool SimPlatform::find_fails() {
  ++find_calls;
  return faults.fail_find_at != 0 &&
         (find_calls == faults.fail_find_at ||
          (faults.finds_keep_failing && find_calls > faults.fail_find_at));
}

bool SimPlatform::find_first(SearchRecord& record, SearchResult& found) {
  enter();
  // `failed` marks a planned failure, which `search` is then skipped for, as distinct from a
  // search that simply finds no match.
  record.failed = find_fails();
  bool ok = !record.failed && search(record, 0, found);
  check_break();
  return ok;
}

bool SimPlatform::find_next(SearchRecord& record, SearchResult& found) {
  enter();
  record.failed = find_fails();
  bool ok = !record.failed && search(record, record.position, found);
  check_break();
  return ok;
}

bool SimPlatform::open_record_file(RecordFile& file) {
  enter();
  std::string name = dos_name(file.spec.name);
  bool ok = find(file.spec.drive, name) != nullptr && faults.fail_open.count(name) == 0;
  if (ok) {
    file.handle = next_handle_++;
    file.record = 0;
    handles_[file.handle] = OpenFile{file.spec.drive, name, 0, false};
  }
  check_break();
  return ok;
}

// This reads record `file.record`. A short last record is zero-filled and reported as partial. At
// or past the end, the result is no data and the record number does not advance. The handle lookup
// comes first in the condition so that `it` is never dereferenced when the handle is unknown.
RecordRead SimPlatform::read_record(RecordFile& file, uint8_t* dest) {
  enter();
  ++record_calls;
  RecordRead result = RecordRead::kNoData;
  auto it = handles_.find(file.handle);
  const SimFile* f = it == handles_.end() ? nullptr : find(it->second.drive, it->second.name);
  size_t at = static_cast<size_t>(file.record) * kRecordSize;
  if (f == nullptr || record_calls == faults.fail_record_at ||
      faults.fail_read.count(it->second.name) != 0) {
    result = RecordRead::kFailed;
  } else if (at < f->data.size()) {
    size_t n = std::min(kRecordSize, f->data.size() - at);
    std::memcpy(dest, f->data.data() + at, n);
    std::memset(dest + n, 0, kRecordSize - n);
    result = n == kRecordSize ? RecordRead::kFull : RecordRead::kPartial;
    ++file.record;
  }
  check_break();
  return result;
}

// The handle keeps the stored spelling of the name, which is what the fault sets and `take`
// compare against.
bool SimPlatform::open_read(const char* path, Handle& handle) {
  enter();
  int drive;
  std::string name;
  split_path(path, drive, name);
  SimFile* f = find(drive, name);
  bool ok = f != nullptr && faults.fail_open.count(f->name) == 0;
  if (ok) {
    handle = next_handle_++;
    handles_[handle] = OpenFile{drive, f->name, 0, false};
  }
  check_break();
  return ok;
}

// This is shared by `read` and `read_in_place` and leaves the service-call bracketing to them.
// Past the end, it reports success with a count of 0. A name in `fail_read` makes every take fail.
ReadView SimPlatform::take(Handle handle, size_t count) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || faults.fail_read.count(it->second.name) != 0) {
    return ReadView{false, 0, nullptr};
  }
  const SimFile* f = find(it->second.drive, it->second.name);
  size_t at = it->second.position;
  size_t n = f == nullptr || at >= f->data.size() ? 0 : std::min(count, f->data.size() - at);
  it->second.position += n;
  if (n == 0) return ReadView{true, 0, nullptr};
  return ReadView{true, n, reinterpret_cast<const uint8_t*>(f->data.data()) + at};
}

ReadResult SimPlatform::read(Handle handle, uint8_t* buffer, size_t count) {
  enter();
  ReadView got = take(handle, count);
  if (got.count != 0) std::memcpy(buffer, got.data, got.count);
  check_break();
  return ReadResult{got.ok, got.count};
}

ReadView SimPlatform::read_in_place(Handle handle, uint8_t* buffer, size_t count) {
  // With no piece size set, the platform's own implementation is used. Otherwise each call yields
  // at most `in_place_piece` bytes, as a view into the file's data, which stays usable only until
  // that data changes.
  if (in_place_piece == 0) return Platform::read_in_place(handle, buffer, count);
  enter();
  ReadView got = take(handle, std::min(count, in_place_piece));
  if (got.data == nullptr) got.data = buffer;
  check_break();
  return got;
}

// The path's drive is ignored: files are always made on drive 0, which is why a list made from
// another drive's files lands on the current drive. An existing file is emptied in place unless it
// is read-only.
bool SimPlatform::create(const char* path, Handle& handle) {
  enter();
  int drive;
  std::string name;
  split_path(path, drive, name);
  SimFile* f = find(0, name);
  bool ok = faults.fail_create.count(name) == 0 && (f == nullptr || !f->read_only);
  if (ok) {
    if (f == nullptr) {
      drives[0].push_back(SimFile{name, "", false});
    } else {
      f->data.clear();
    }
    handle = next_handle_++;
    handles_[handle] = OpenFile{0, f == nullptr ? name : f->name, 0, true};
  }
  check_break();
  return ok;
}

// Each call writes one byte. `write_calls` counts across all handles, so `fail_write_at` picks the
// n-th byte written in the run. An unknown or read-only handle takes precedence and gives a
// transfer-area error. A planned failure stores nothing.
WriteResult SimPlatform::write(Handle handle, uint8_t byte) {
  enter();
  ++write_calls;
  WriteResult result{true, 0};
  auto it = handles_.find(handle);
  bool planned = faults.fail_write_at != 0 &&
                 (write_calls == faults.fail_write_at ||
                  (faults.writes_keep_failing && write_calls > faults.fail_write_at));
  if (it == handles_.end() || !it->second.writable) {
    result = WriteResult{false, kErrorTransferArea};
  } else if (planned) {
    result = WriteResult{false, faults.write_error};
  } else if (SimFile* f = find(it->second.drive, it->second.name)) {
    f->data.push_back(static_cast<char>(byte));
  }
  check_break();
  return result;
}

// The handle is dropped even when the close fails, so a failed close leaves no open handle. A
// successful close of a writable handle records the number that this call's own break check is
// about to take.
bool SimPlatform::close(Handle handle) {
  enter();
  auto it = handles_.find(handle);
  bool ok = it != handles_.end() && faults.fail_close.count(it->second.name) == 0;
  if (ok && it->second.writable) write_closed_at_check = break_checks + 1;
  if (it != handles_.end()) handles_.erase(it);
  check_break();
  return ok;
}

bool SimPlatform::delete_path(const char* path) {
  enter();
  int drive;
  std::string name;
  split_path(path, drive, name);
  SimFile* f = find(drive, name);
  bool ok = f != nullptr && !f->read_only && faults.fail_delete.count(f->name) == 0;
  if (ok) {
    auto& files = drives[drive];
    files.erase(files.begin() + (f - files.data()));
  }
  check_break();
  return ok;
}

// `kFailed` is returned for a missing source, a source in `fail_rename`, or a target in
// `fail_delete`. A read-only target gives `kReadOnly` and the source keeps its old name. Otherwise
// the source is renamed first and the target erased afterward.
ReplaceResult SimPlatform::replace_file(const FileSpec& spec, const NameField& new_name) {
  enter();
  std::string old_name = dos_name(spec.name), to = dos_name(new_name);
  SimFile* f = find(spec.drive, old_name);
  SimFile* target = find(spec.drive, to);
  ReplaceResult result = ReplaceResult::kReplaced;
  if (f == nullptr || faults.fail_rename.count(f->name) != 0 ||
      (target != nullptr && faults.fail_delete.count(target->name) != 0)) {
    result = ReplaceResult::kFailed;
  } else if (target != nullptr && target->read_only) {
    result = ReplaceResult::kReadOnly;
  } else {
    f->name = to;
    if (target != nullptr) {
      auto& files = drives[spec.drive];
      files.erase(files.begin() + (target - files.data()));
    }
  }
  check_break();
  return result;
}

// A break that arrived while no handler was set is delivered by this call's own check, once the
// handler is in place.
void SimPlatform::set_break_handler(BreakHandler* handler) {
  enter();
  handler_ = handler;
  check_break();
}

void SimPlatform::set_break_checking(bool on) {
  enter();
  break_checking = on;
  check_break();
}

// There is no break check here, so no break can land after `terminate`. The thrown status is how
// `run_sim` and the tests learn how the run ended.
void SimPlatform::terminate(uint8_t status) {
  ++service_calls;
  throw SimTerminated{status};
}

// The run is expected to end only through `terminate`, whose status is returned.
int run_sim(SimPlatform& sim, const char* first, const char* second) {
  parse_file_spec(first, sim.command.first);
  parse_file_spec(second, sim.command.second);
  auto run = std::make_unique<Run>(sim);
  try {
    start_run(*run);
  } catch (const SimTerminated& ended) {
    return ended.status;
  }
}

// The CRC starts at 0 and runs over every byte, then over zero bytes up to a multiple of
// `kRecordSize`, as `read_record` pads the last record. An empty file gives 0, shown as "00 00".
uint16_t reference_crc(const std::string& bytes) {
  FileCrc crc = 0;
  for (unsigned char b : bytes) crc = crc_step(crc, b);
  for (size_t n = bytes.size(); n % kRecordSize != 0; ++n) crc = crc_step(crc, 0);
  return crc;
}

std::string shown_crc(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  FileCrc crc = reference_crc(bytes);
  // The result is four hex digits, high byte then a space then low byte, so 0x738E is shown as "73
  // 8E".
  return {kHex[crc >> 12], kHex[(crc >> 8) & 15], ' ', kHex[(crc >> 4) & 15], kHex[crc & 15]};
}

std::string after_sign_on(const std::string& console) {
  // The search starts at offset 2 to skip the sign-on's leading CRLF, so the blank line found is
  // the one that closes the header. If there is none, the whole console is returned.
  size_t at = console.find("\r\n\r\n", 2);
  return at == std::string::npos ? console : console.substr(at + 4);
}

}  // namespace tally
