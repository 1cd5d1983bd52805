// What four steps of the CRC do to the high byte, given only its top nibble at their start: which
// of the four fold in 0xA097, and the 0xA0 halves of those folds in the high byte after them.
// Both CRC loops build their tables from it.
#ifndef TALLY_CHECKSUM_CRC_NIBBLE_H
#define TALLY_CHECKSUM_CRC_NIBBLE_H

#include <stdint.h>

namespace tally {

struct NibbleSteps {
  bool folds[4];      // for each step: the bit shifted out of the high byte was set
  // The folds' 0xA0 halves in the top nibble of the high byte after the four steps. Its low nibble
  // never holds any of them: 0xA0 has no bit there and the steps only move bits left.
  uint8_t high_feed;
};

constexpr NibbleSteps nibble_steps(unsigned top) {
  NibbleSteps steps{};
  unsigned high = (top & 0x0F) << 4;
  for (int step = 0; step < 4; ++step) {
    steps.folds[step] = (high & 0x80) != 0;
    high = (high << 1) & 0xFF;
    if (steps.folds[step]) high ^= 0xA0;
  }
  steps.high_feed = static_cast<uint8_t>(high >> 4);
  return steps;
}

// The low nibble of the high byte after four steps from each top nibble: nothing of the folds.
constexpr bool folds_miss_the_low_nibble() {
  for (unsigned top = 0; top < 16; ++top) {
    unsigned high = top << 4;
    for (int step = 0; step < 4; ++step) high = ((high << 1) & 0xFF) ^ ((high & 0x80) ? 0xA0 : 0);
    if ((high & 0x0F) != 0) return false;
  }
  return true;
}
static_assert(folds_miss_the_low_nibble(), "the CRC loops feed the folds into the top nibble only");

}  // namespace tally

#endif  // TALLY_CHECKSUM_CRC_NIBBLE_H
