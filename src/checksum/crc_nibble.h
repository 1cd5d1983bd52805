// What four steps of the CRC do to the high byte, given only its top nibble at their start: which
// of the four fold in 0xA097, and the 0xA0 halves of those folds in the high byte after them.
// Both CRC loops build their tables from it.
#ifndef TALLY_CHECKSUM_CRC_NIBBLE_H
#define TALLY_CHECKSUM_CRC_NIBBLE_H

#include <stdint.h>

namespace tally {

struct NibbleSteps {
  bool folds[4];      // for each step: the bit shifted out of the high byte was set
  uint8_t high_feed;  // the folds' 0xA0 halves in the high byte after the four steps: its top
  uint8_t low_feed;   // and its low nibble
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
  steps.low_feed = static_cast<uint8_t>(high & 0x0F);
  return steps;
}

}  // namespace tally

#endif  // TALLY_CHECKSUM_CRC_NIBBLE_H
