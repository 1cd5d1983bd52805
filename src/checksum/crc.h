// The file CRC: a 16-bit checksum over a file's bytes, completed with zero bytes to whole 128-byte
// records.
#ifndef TALLY_CHECKSUM_CRC_H
#define TALLY_CHECKSUM_CRC_H

#include <stddef.h>
#include <stdint.h>

#include "run/run_state.h"

namespace tally {

// One byte into the CRC: shift left, add the byte to the low byte without carry into the high
// byte, and fold in 0xA097 when the bit shifted out was set.
inline FileCrc crc_step(FileCrc crc, uint8_t b) {
  bool top = (crc & 0x8000) != 0;
  FileCrc shifted = static_cast<FileCrc>(crc << 1);
  crc = static_cast<FileCrc>((shifted & 0xFF00) | ((shifted + b) & 0x00FF));
  if (top) crc = static_cast<FileCrc>(crc ^ 0xA097);
  return crc;
}

// The same result as crc_step over `count` bytes, several times faster: whole blocks through
// crc_blocks where the processor runs it, the rest through crc_update_groups.
FileCrc crc_update(FileCrc crc, const uint8_t* data, size_t count);

// The same update four bytes at a time, on any processor.
FileCrc crc_update_groups(FileCrc crc, const uint8_t* data, size_t count);

// Completes the CRC of a file whose bytes end `in_last_record` bytes (modulo 128) into their last
// record with the zero bytes that fill that record.
inline FileCrc crc_complete_record(FileCrc crc, size_t in_last_record) {
  if (in_last_record == 0) return crc;
  static const uint8_t kZeros[kRecordSize] = {};
  return crc_update(crc, kZeros, kRecordSize - in_last_record);
}

// Computes the CRC of the file `name` on `drive`, whose search reported `size` bytes, and shows it
// as HH LL. The platform's known CRC of the file is taken where it has one. False: the file could
// not be opened or read; a message and a line break were shown.
bool crc_file(Run& run, DriveNumber drive, const NameField& name, FileSize size);

}  // namespace tally

#endif  // TALLY_CHECKSUM_CRC_H
