// The CRC over whole blocks of 24 bytes on x86-64 processors with AVX2: the same result as
// crc_step over the same bytes, with fewer instructions beside the serial chain than the portable
// update has.
#ifndef TALLY_CHECKSUM_CRC_BLOCKS_H
#define TALLY_CHECKSUM_CRC_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include "run/run_state.h"

namespace tally {

// The bytes a block holds, and the fewest bytes crc_blocks takes any of: it reads two blocks
// ahead of the one it runs the CRC over.
constexpr size_t kCrcBlockSize = 24;
constexpr size_t kCrcBlocksMinimum = 3 * kCrcBlockSize;

// True where crc_blocks runs: an x86-64 processor and system with AVX2.
bool crc_blocks_available();

// Runs the CRC over whole blocks at the start of `data`, as many as leave at least two blocks
// after them, and returns the count of bytes it took (a multiple of kCrcBlockSize). Takes
// nothing, and returns 0, where crc_blocks_available() is false or `count` is under
// kCrcBlocksMinimum.
size_t crc_blocks(FileCrc& crc, const uint8_t* data, size_t count);

}  // namespace tally

#endif  // TALLY_CHECKSUM_CRC_BLOCKS_H
