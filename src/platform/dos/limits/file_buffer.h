// Size of the file buffer of the CRC in TALLY.COM. Code, data, this buffer and the stack share one
// 64 KiB segment, which has no room for 432 records beside the code; the result of a CRC never
// depends on the size, only the number of reads does.
#ifndef TALLY_PLATFORM_FILE_BUFFER_H
#define TALLY_PLATFORM_FILE_BUFFER_H

#include <stddef.h>

namespace tally {

constexpr size_t kFileBufferSize = 49152;  // 384 records of 128 bytes

}  // namespace tally

#endif  // TALLY_PLATFORM_FILE_BUFFER_H
