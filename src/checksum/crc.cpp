// The file CRC: reads a file in chunks of the file buffer and runs the CRC over it.
#include "checksum/crc.h"

#include "console/console.h"

namespace tally {

FileCrc crc_update(FileCrc crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = crc_step(crc, data[i]);
  return crc;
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

}  // namespace

bool crc_file(Run& run, DriveNumber drive, const NameField& name, FileSize size) {
  // Reads of whole records, never more than the buffer holds.
  FileSize rounded = round_to_records(size);
  size_t chunk_size = rounded <= kFileBufferSize ? static_cast<size_t>(rounded) : kFileBufferSize;

  char path[15];
  build_path(drive, name, path);
  Platform& platform = run.platform;
  Handle handle;
  if (!platform.open_read(path, handle)) return fail(run, " ++Open failed++");

  uint8_t* buffer = run.file_buffer;
  FileCrc crc = 0;
  for (;;) {
    ReadResult got = platform.read(handle, buffer, chunk_size);
    if (!got.ok) {
      // A checksum of part of the file would be shown, listed or compared as the file's own.
      platform.close(handle);
      return fail(run, " ++Read failed++");
    }
    if (got.count == 0) break;
    if (got.count == chunk_size) {
      crc = crc_update(crc, buffer, chunk_size);
      continue;
    }
    // The file's last bytes: complete them with zero bytes to a whole record. This is the size
    // the search reported, and stays right if the file changed size since.
    size_t n = static_cast<size_t>(round_to_records(got.count));
    for (size_t i = got.count; i < n; ++i) buffer[i] = 0;
    crc = crc_update(crc, buffer, n);
  }

  put_hex_byte(run, static_cast<uint8_t>(crc >> 8));
  put_char(run, ' ');
  put_hex_byte(run, static_cast<uint8_t>(crc & 0xFF));
  run.state.last_crc = crc;
  platform.close(handle);
  return true;
}

}  // namespace tally
