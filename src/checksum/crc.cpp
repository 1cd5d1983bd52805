// The file CRC: reads a file in chunks of the file buffer and runs the CRC over it.
#include "checksum/crc.h"

#include "checksum/crc_blocks.h"
#include "checksum/crc_nibble.h"
#include "console/console.h"

namespace tally {

namespace {

// The update runs four bytes at a time. Which of the four steps fold in 0xA097 depends only on
// the top nibble of the high byte at the start of the four: a bit that enters the high byte from
// the low byte needs four more steps to reach bit 15. So the folds come from a 16-entry table,
// and each byte costs the low byte two operations in a row: add the byte, exclusive-or the
// fold. The high byte after the four steps is its low nibble moved up with the 0xA0 halves of the
// folds in it (from the table too), and below them the four bits shifted out of the low byte.
//
// The low byte is kept at the top of a 32-bit word (bits 24 to 31 at the start of the four) and
// slides down one bit a step instead of being shifted: step k adds the byte and the fold at bit
// 23 - k. Carries and bits above the byte's current place are never read again; a shift by four
// after the four steps puts the byte back at the top.
struct GroupTables {
  uint32_t fold[16][4];  // for each step: 0x97, placed where the low byte then stands, or 0
  uint8_t feed[16];       // the 0xA0 halves of the folds in the high byte's top nibble after them
};

constexpr GroupTables make_group_tables() {
  GroupTables tables{};
  for (unsigned top = 0; top < 16; ++top) {
    const NibbleSteps steps = nibble_steps(top);
    for (int step = 0; step < 4; ++step)
      tables.fold[top][step] = steps.folds[step] ? uint32_t{0x97} << (23 - step) : 0;
    tables.feed[top] = steps.high_feed;
  }
  return tables;
}

constexpr GroupTables kGroupTables = make_group_tables();

}  // namespace

FileCrc crc_update_groups(FileCrc crc, const uint8_t* data, size_t count) {
  // The high byte is held as its two nibbles, so that the next four steps' folds are looked up
  // from the top one while the low byte's steps of these four are still running.
  unsigned top = crc >> 12;
  unsigned next = (crc >> 8) & 0x0F;
  uint32_t low = uint32_t{static_cast<uint8_t>(crc)} << 24;
  for (; count >= 4; count -= 4, data += 4) {
    const uint32_t* fold = kGroupTables.fold[top];
    uint32_t out = low & 0x80000000u;  // the bits shifted out of the low byte, one a step
    low = (low + (uint32_t{data[0]} << 23)) ^ fold[0];
    out |= low & 0x40000000u;
    low = (low + (uint32_t{data[1]} << 22)) ^ fold[1];
    out |= low & 0x20000000u;
    low = (low + (uint32_t{data[2]} << 21)) ^ fold[2];
    out |= low & 0x10000000u;
    low = (low + (uint32_t{data[3]} << 20)) ^ fold[3];
    low <<= 4;
    top = next ^ kGroupTables.feed[top];
    next = out >> 28;
  }
  crc = static_cast<FileCrc>((top << 12) | (next << 8) | (low >> 24));
  for (; count > 0; --count) crc = crc_step(crc, *data++);
  return crc;
}

FileCrc crc_update(FileCrc crc, const uint8_t* data, size_t count) {
  const size_t taken = crc_blocks(crc, data, count);
  return crc_update_groups(crc, data + taken, count - taken);
}

namespace {

constexpr FileSize kRecordMask = kRecordSize - 1;

FileSize round_to_records(FileSize n) { return (n + kRecordMask) & ~kRecordMask; }

// "D:NAME    .EXT" with its NUL: the drive letter is the drive number plus 0x40 (@ for the current
// drive), filler spaces kept.
void build_path(DriveNumber drive, const NameField& name, char (&path)[15]) {
  path[0] = static_cast<char>(drive + 0x40);
  path[1] = ':';
  for (int i = 0; i < kNameLength; ++i) path[2 + i] = name.chars[i];
  path[10] = '.';
  for (int i = 0; i < kExtensionLength; ++i) path[11 + i] = name.chars[kNameLength + i];
  path[14] = '\0';
}

bool fail(Run& run, const char* message) {
  put_text(run, message);
  put_crlf(run);
  return false;
}

// Shows the file's CRC as HH LL and keeps it as the run's last one.
void show_crc(Run& run, FileCrc crc) {
  put_hex_byte(run, static_cast<uint8_t>(crc >> 8));
  put_char(run, ' ');
  put_hex_byte(run, static_cast<uint8_t>(crc & 0xFF));
  run.state.last_crc = crc;
}

}  // namespace

bool crc_file(Run& run, DriveNumber drive, const NameField& name, FileSize size) {
  // A platform that read the file ahead may have computed its CRC already, from the same bytes:
  // then nothing is opened or read.
  FileCrc crc = 0;
  if (run.platform.known_crc(drive, name, size, crc)) {
    show_crc(run, crc);
    return true;
  }

  // Reads of whole records, never more than the buffer holds.
  FileSize rounded = round_to_records(size);
  size_t chunk_size = rounded <= kFileBufferSize ? static_cast<size_t>(rounded) : kFileBufferSize;

  char path[15];
  build_path(drive, name, path);
  Platform& platform = run.platform;
  Handle handle;
  if (!platform.open_read(path, handle)) return fail(run, " ++Open failed++");

  size_t in_last_record = 0;  // bytes read past the last whole record
  for (;;) {
    // The platform may hand out the bytes where it holds them rather than copy them into the
    // file buffer, and may hand out fewer than asked for before the end.
    ReadView got = platform.read_in_place(handle, run.file_buffer, chunk_size);
    if (!got.ok) {
      // A checksum of part of the file would be shown, listed or compared as the file's own.
      platform.close(handle);
      return fail(run, " ++Read failed++");
    }
    if (got.count == 0) break;
    crc = crc_update(crc, got.data, got.count);
    in_last_record = (in_last_record + got.count) & kRecordMask;
  }
  // The file's last bytes are completed with zero bytes to a whole record: of the bytes actually
  // read, so that it stays right if the file changed size since its search.
  crc = crc_complete_record(crc, in_last_record);

  show_crc(run, crc);
  platform.close(handle);
  return true;
}

}  // namespace tally
