// What arithmetic costs in TALLY.COM: 64-bit words are pairs of 32-bit ones and the code must fit
// one segment, so the CRC keeps to 32-bit words. The build puts this directory on the include path.
#ifndef TALLY_PLATFORM_MACHINE_WORD_H
#define TALLY_PLATFORM_MACHINE_WORD_H

namespace tally {

constexpr bool kWideWords = false;

}  // namespace tally

#endif  // TALLY_PLATFORM_MACHINE_WORD_H
