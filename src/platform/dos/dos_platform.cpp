// The DOS platform: each service is one or a few INT 21h calls. The program is a .COM image, so
// every pointer is an offset in the one segment that DS, ES and SS all address.
#include "platform/dos/dos_platform.h"

// The PSP at offset 0 of the segment; the linker script puts this symbol there.
extern "C" uint8_t tally_dos_psp[256];
// The INT 23h entry in the start-up code.
extern "C" void tally_dos_int23();

namespace tally {
namespace {

constexpr size_t kPspFirstFcb = 0x5C;
constexpr size_t kPspSecondFcb = 0x6C;

// Find-area offsets (4Eh / 4Fh) and the attributes that make an entry not an ordinary file.
constexpr size_t kFoundAttribute = 0x15;
constexpr size_t kFoundSize = 0x1A;
constexpr size_t kFoundName = 0x1E;
constexpr uint8_t kNotOrdinary = 0x02 | 0x04 | 0x08 | 0x10;  // hidden, system, volume, directory
constexpr uint16_t kAnyEntry = 0x02 | 0x04 | 0x10;          // used to see whether a name is taken

// FCB offsets.
constexpr size_t kFcbCurrentBlock = 0x0C;
constexpr size_t kFcbRecordSize = 0x0E;
constexpr size_t kFcbFileSize = 0x10;
constexpr size_t kFcbCurrentRecord = 0x20;
constexpr size_t kFcbNewName = 0x11;  // the new name of a rename FCB

// Longest path the logic passes ("D:NAME    .EXT" and a NUL) with room to spare.
constexpr size_t kPathSize = 24;

BreakHandler* installed_break_handler = nullptr;

struct Registers {
  uint32_t ax = 0;
  uint32_t bx = 0;
  uint32_t cx = 0;
  uint32_t dx = 0;
};

// Calls INT 21h with `r`; returns false when DOS reports failure through the carry flag. The
// registers come back in `r`, their low 16 bits being what DOS returned.
bool dos(Registers& r) {
  uint32_t carry;
  asm volatile("int $0x21\n\tsbbl %0, %0"
               : "=S"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx)
               :
               : "memory", "cc");
  r.ax &= 0xFFFF;
  r.bx &= 0xFFFF;
  r.cx &= 0xFFFF;
  r.dx &= 0xFFFF;
  return carry == 0;
}

uint32_t offset_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `?` matches any character; ASCII letters match either case, as DOS upper-cases names first.
bool name_matches(const NameField& pattern, const NameField& name) {
  for (int i = 0; i < kNameFieldLength; ++i) {
    if (pattern.chars[i] != '?' && upper(pattern.chars[i]) != upper(name.chars[i])) return false;
  }
  return true;
}

bool has_wildcard(const NameField& name) {
  for (char c : name.chars) {
    if (c == '?') return true;
  }
  return false;
}

// The NameField form of the "NAME.EXT" text DOS puts in a find area.
NameField name_field_of(const char* text) {
  NameField field;
  for (char& c : field.chars) c = ' ';
  int i = 0;
  const char* p = text;
  for (; *p != '\0' && *p != '.'; ++p) {
    if (i < kNameLength) field.chars[i++] = *p;
  }
  if (*p == '.') {
    i = kNameLength;
    for (++p; *p != '\0'; ++p) {
      if (i < kNameFieldLength) field.chars[i++] = *p;
    }
  }
  return field;
}

// Appends one part of a name field without its filler spaces; returns the new end.
char* append_part(char* out, const char* part, int length) {
  int used = length;
  while (used > 0 && part[used - 1] == ' ') --used;
  for (int i = 0; i < used; ++i) *out++ = part[i];
  return out;
}

// Writes "D:NAME.EXT" (drive 0: no drive) for `drive` and `name`, filler spaces dropped.
void path_of(DriveNumber drive, const NameField& name, char* out) {
  if (drive != 0) {
    *out++ = static_cast<char>('A' + drive - 1);
    *out++ = ':';
  }
  out = append_part(out, name.chars, kNameLength);
  const char* extension = name.chars + kNameLength;
  if (extension[0] != ' ' || extension[1] != ' ' || extension[2] != ' ') {
    *out++ = '.';
    out = append_part(out, extension, kExtensionLength);
  }
  *out = '\0';
}

// Turns a path of the logic ("D:NAME    .EXT", drive letter @ for the current drive, filler spaces
// kept, or a plain "NAME.EXT") into one DOS takes: no @ drive and no filler spaces.
void dos_path(const char* path, char* out) {
  const char* p = path;
  char* end = out + kPathSize - 1;
  if (p[0] != '\0' && p[1] == ':') {
    if (p[0] != '@') {
      *out++ = p[0];
      *out++ = ':';
    }
    p += 2;
  }
  // Each part loses its trailing spaces; an extension left empty loses its dot too.
  char* name_start = out;
  char* part_start = out;
  for (; *p != '\0' && out < end; ++p) {
    if (*p == '.') {
      while (out > part_start && out[-1] == ' ') --out;
      *out++ = '.';
      part_start = out;
    } else {
      *out++ = *p;
    }
  }
  while (out > part_start && out[-1] == ' ') --out;
  if (out == part_start && part_start != name_start && out[-1] == '.') --out;
  *out = '\0';
}

void fill_fcb(uint8_t* fcb, DriveNumber drive, const NameField& name) {
  for (size_t i = 0; i < kFcbSize; ++i) fcb[i] = 0;
  fcb[0] = drive;
  for (int i = 0; i < kNameFieldLength; ++i) fcb[1 + i] = static_cast<uint8_t>(name.chars[i]);
}

FileSpec spec_from_fcb(const uint8_t* fcb) {
  FileSpec spec;
  spec.drive = fcb[0];
  for (int i = 0; i < kNameFieldLength; ++i) spec.name.chars[i] = static_cast<char>(fcb[1 + i]);
  return spec;
}

}  // namespace

// Entered from the INT 23h entry with the segment registers set; a return means the break is
// ignored and DOS goes on with the interrupted call.
extern "C" void tally_dos_on_break() {
  if (installed_break_handler != nullptr) installed_break_handler->on_break();
}

CommandLine DosPlatform::command_line() {
  return CommandLine{spec_from_fcb(tally_dos_psp + kPspFirstFcb),
                     spec_from_fcb(tally_dos_psp + kPspSecondFcb)};
}

void DosPlatform::display_char(char c) {
  Registers r;
  r.ax = 0x0200;
  r.dx = static_cast<uint8_t>(c);
  dos(r);
}

void DosPlatform::display_string(const char* text) {
  Registers r;
  r.ax = 0x0900;
  r.dx = offset_of(text);
  dos(r);
}

void DosPlatform::set_transfer_area(void* area) {
  if (area == transfer_area_) return;
  Registers r;
  r.ax = 0x1A00;
  r.dx = offset_of(area);
  dos(r);
  transfer_area_ = area;
}

bool DosPlatform::scan_to(DriveNumber drive, uint32_t index) {
  set_transfer_area(find_area_);
  if (!scan_valid_ || scan_drive_ != drive || scan_index_ > index) {
    char pattern[] = "A:*.*";
    pattern[0] = static_cast<char>('A' + drive - 1);
    Registers r;
    r.ax = 0x4E00;
    r.cx = 0;  // ordinary files; read-only and archive ones included
    r.dx = offset_of(drive == 0 ? pattern + 2 : pattern);
    scan_valid_ = dos(r);
    if (!scan_valid_) return false;
    scan_drive_ = drive;
    scan_index_ = 0;
  }
  while (scan_index_ < index) {
    Registers r;
    r.ax = 0x4F00;
    if (!dos(r)) {
      scan_valid_ = false;
      return false;
    }
    ++scan_index_;
  }
  return true;
}

// Find first / next by position: `position` counts the raw directory entries already passed, so
// a find next on a record continues after the entry the last find on it returned whatever
// pattern it holds now. DOS keeps the search itself in the find area, which also makes repeated
// finds along one enumeration cost one call each.
bool DosPlatform::search_from(SearchRecord& record, uint32_t position, SearchResult& found) {
  for (uint32_t index = position; scan_to(record.spec.drive, index); ++index) {
    if ((find_area_[kFoundAttribute] & kNotOrdinary) != 0) continue;
    NameField name = name_field_of(reinterpret_cast<const char*>(find_area_ + kFoundName));
    if (!name_matches(record.spec.name, name)) continue;
    found.drive = record.spec.drive;
    found.name = name;
    found.size = load32(find_area_ + kFoundSize);
    record.position = index + 1;
    return true;
  }
  return false;
}

bool DosPlatform::find_first(SearchRecord& record, SearchResult& found) {
  // A name without `?` matches one entry at most: when the scan stands on it (the enumeration
  // re-finding the file it returned last), that entry is the answer.
  if (scan_valid_ && scan_drive_ == record.spec.drive && !has_wildcard(record.spec.name)) {
    NameField name = name_field_of(reinterpret_cast<const char*>(find_area_ + kFoundName));
    if ((find_area_[kFoundAttribute] & kNotOrdinary) == 0 && name_matches(record.spec.name, name)) {
      found.drive = record.spec.drive;
      found.name = name;
      found.size = load32(find_area_ + kFoundSize);
      record.position = scan_index_ + 1;
      return true;
    }
  }
  return search_from(record, 0, found);
}

bool DosPlatform::find_next(SearchRecord& record, SearchResult& found) {
  return search_from(record, record.position, found);
}

bool DosPlatform::open_record_file(RecordFile& file) {
  int slot = next_record_slot_;
  next_record_slot_ = (next_record_slot_ + 1) % kRecordFileSlots;
  uint8_t* fcb = record_fcbs_[slot];
  fill_fcb(fcb, file.spec.drive, file.spec.name);
  Registers r;
  r.ax = 0x0F00;
  r.dx = offset_of(fcb);
  dos(r);
  if ((r.ax & 0xFF) != 0) return false;
  store16(fcb + kFcbRecordSize, kRecordSize);
  file.record = 0;
  file.handle = slot;
  return true;
}

RecordRead DosPlatform::read_record(RecordFile& file, uint8_t* dest) {
  uint8_t* fcb = record_fcbs_[file.handle];
  store16(fcb + kFcbCurrentBlock, file.record / 128);
  fcb[kFcbCurrentRecord] = static_cast<uint8_t>(file.record % 128);
  set_transfer_area(dest);
  Registers r;
  r.ax = 0x1400;
  r.dx = offset_of(fcb);
  dos(r);
  uint8_t code = static_cast<uint8_t>(r.ax);
  if (code == 3) {
    // Not every DOS zeroes the rest of a partial record; the file size says where data ends.
    uint32_t start = file.record * kRecordSize;
    uint32_t size = load32(fcb + kFcbFileSize);
    uint32_t valid = size > start ? size - start : 0;
    for (uint32_t i = valid; i < kRecordSize; ++i) dest[i] = 0;
  }
  if (code == 0 || code == 3) ++file.record;
  switch (code) {
    case 0: return RecordRead::kFull;
    case 2: return RecordRead::kWouldWrap;
    case 3: return RecordRead::kPartial;
    default: return RecordRead::kNoData;
  }
}

bool DosPlatform::open_read(const char* path, Handle& handle) {
  char name[kPathSize];
  dos_path(path, name);
  Registers r;
  r.ax = 0x3D00;
  r.dx = offset_of(name);
  if (!dos(r)) return false;
  handle = static_cast<Handle>(r.ax);
  return true;
}

ReadResult DosPlatform::read(Handle handle, uint8_t* buffer, size_t count) {
  Registers r;
  r.ax = 0x3F00;
  r.bx = static_cast<uint32_t>(handle);
  r.cx = count > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(count);
  r.dx = offset_of(buffer);
  if (!dos(r)) return ReadResult{false, 0};
  return ReadResult{true, r.ax};
}

bool DosPlatform::create(const char* path, Handle& handle) {
  char name[kPathSize];
  dos_path(path, name);
  forget_scan();
  Registers r;
  r.ax = 0x3C00;
  r.cx = 0;
  r.dx = offset_of(name);
  if (!dos(r)) return false;
  handle = static_cast<Handle>(r.ax);
  return true;
}

WriteResult DosPlatform::write(Handle handle, uint8_t byte) {
  Registers r;
  r.ax = 0x4000;
  r.bx = static_cast<uint32_t>(handle);
  r.cx = 1;
  r.dx = offset_of(&byte);
  if (!dos(r)) return WriteResult{false, static_cast<uint16_t>(r.ax)};
  // DOS reports a full disk as a write of fewer bytes than asked.
  if (r.ax != 1) return WriteResult{false, kErrorDiskFull};
  return WriteResult{true, 0};
}

bool DosPlatform::close(Handle handle) {
  Registers r;
  r.ax = 0x3E00;
  r.bx = static_cast<uint32_t>(handle);
  return dos(r);
}

bool DosPlatform::delete_path(const char* path) {
  char name[kPathSize];
  dos_path(path, name);
  forget_scan();
  Registers r;
  r.ax = 0x4100;
  r.dx = offset_of(name);
  return dos(r);
}

// DOS has no rename that replaces: the old file is deleted (FCB delete, 13h), then the new one
// renamed (FCB rename, 17h). Between the two the name is free, which a single-tasking system can
// afford. Not every DOS refuses a rename onto an existing name, so the rename is made only once
// the name is known to be free: its file deleted, or nothing found under it.
ReplaceResult DosPlatform::replace_file(const FileSpec& spec, const NameField& new_name) {
  forget_scan();
  fill_fcb(scratch_fcb_, spec.drive, new_name);
  Registers erase;
  erase.ax = 0x1300;
  erase.dx = offset_of(scratch_fcb_);
  dos(erase);
  if ((erase.ax & 0xFF) != 0) {
    // Not deleted: either there is nothing of that name, or it is read-only or not a file.
    char path[kPathSize];
    path_of(spec.drive, new_name, path);
    set_transfer_area(find_area_);
    Registers look;
    look.ax = 0x4E00;
    look.cx = kAnyEntry | 0x01;
    look.dx = offset_of(path);
    if (dos(look)) {
      const uint8_t attribute = find_area_[kFoundAttribute];
      if ((attribute & kNotOrdinary) != 0) return ReplaceResult::kNotAFile;
      return (attribute & 0x01) != 0 ? ReplaceResult::kReadOnly : ReplaceResult::kFailed;
    }
  }
  fill_fcb(scratch_fcb_, spec.drive, spec.name);
  for (int i = 0; i < kNameFieldLength; ++i) {
    scratch_fcb_[kFcbNewName + i] = static_cast<uint8_t>(new_name.chars[i]);
  }
  Registers rename;
  rename.ax = 0x1700;
  rename.dx = offset_of(scratch_fcb_);
  dos(rename);
  return (rename.ax & 0xFF) == 0 ? ReplaceResult::kReplaced : ReplaceResult::kFailed;
}

void DosPlatform::set_break_handler(BreakHandler* handler) {
  installed_break_handler = handler;
  Registers r;
  r.ax = 0x2523;
  r.dx = offset_of(reinterpret_cast<const void*>(&tally_dos_int23));
  dos(r);
}

void DosPlatform::set_break_checking(bool on) {
  Registers r;
  r.ax = 0x3301;
  r.dx = on ? 1 : 0;
  dos(r);
}

void DosPlatform::terminate(uint8_t status) {
  Registers r;
  r.ax = 0x4C00 | status;
  dos(r);
  __builtin_unreachable();
}

}  // namespace tally
