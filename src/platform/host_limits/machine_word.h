// What arithmetic costs on the host: 64-bit words are native, so the CRC may slide its low byte
// through one. The build puts this directory or the DOS one on the include path.
#ifndef TALLY_PLATFORM_MACHINE_WORD_H
#define TALLY_PLATFORM_MACHINE_WORD_H

namespace tally {

constexpr bool kWideWords = true;

}  // namespace tally

#endif  // TALLY_PLATFORM_MACHINE_WORD_H
