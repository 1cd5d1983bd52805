// Size of the file buffer of the CRC on the host and in the tests. The build puts this directory or
// the DOS one on the include path; the result of a CRC never depends on the size.
#ifndef TALLY_PLATFORM_FILE_BUFFER_H
#define TALLY_PLATFORM_FILE_BUFFER_H

#include <stddef.h>

namespace tally {

constexpr size_t kFileBufferSize = 55296;  // 432 records of 128 bytes

}  // namespace tally

#endif  // TALLY_PLATFORM_FILE_BUFFER_H
