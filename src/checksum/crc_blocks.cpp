// The CRC over 24-byte blocks in x86-64 assembly with AVX2.
//
// The portable update (crc.cpp) spends about six instructions a byte beside the two of the
// serial chain (add the byte, exclusive-or the fold); when another program shares the core those
// extra instructions slow the chain. This loop keeps the chain and does less around it:
//
// - The low byte slides down a 32-bit word one bit a step through all 24 steps of a block, and is
//   shifted back to the top once a block instead of once every four steps.
// - The addends (each byte moved to where the low byte stands at its step) are made by AVX2 two
//   blocks ahead into a ring of four slots, so each step is one add from memory and one
//   exclusive-or from memory.
// - The top nibble of the high byte, which chooses the next four folds, comes from the group two
//   back instead of from the one before, so no lookup waits on the group just finished. For
//   groups of four steps G, with out(G) the four bits G shifts out of the low byte and FH the top
//   nibble the folds chosen by a top nibble add to the high byte after four steps:
//     top(G+1) = next(G) ^ FH(top(G)),  next(G+1) = out(G)
//   (the folds add nothing to the low nibble: 0xA0 has no bit there and the steps only move bits
//   left). FH is linear (exclusive-or in, exclusive-or out) and next(G) = out(G-1), hence
//     top(G+2) = out(G) ^ FH(out(G-1)) ^ (FH.FH)(top(G)).
//   The last two terms are table lookups on values known a group earlier.
#include "checksum/crc_blocks.h"

#include "checksum/crc_nibble.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

namespace tally {

namespace {

constexpr int kGroupsPerBlock = kCrcBlockSize / 4;

// One row per top nibble (or group bits shifted out) and group place in the block, 64 bytes, so
// that the row of nibble v at place j lies at rows + j * 1024 + v * 64. The feeds are placed
// where the group's shifted-out bits lie in the word after the group's steps.
struct BlockRow {
  uint32_t fold[4];     // for each step: 0x97 where the low byte then stands, or 0
  uint64_t out_feed;    // FH(v), taken with v = out(G-1)
  uint64_t top_feed;    // (FH.FH)(v), taken with v = top(G)
  uint64_t unused[4];
};
static_assert(sizeof(BlockRow) == 64, "a row is addressed as the nibble times 64");

struct BlockTables {
  BlockRow rows[kGroupsPerBlock][16];
  uint8_t high_feed[16];  // FH, to start the loop
};

constexpr BlockTables make_block_tables() {
  BlockTables t{};
  for (unsigned top = 0; top < 16; ++top) t.high_feed[top] = nibble_steps(top).high_feed;
  for (unsigned v = 0; v < 16; ++v) {
    const NibbleSteps steps = nibble_steps(v);
    const unsigned fh = t.high_feed[v];
    const unsigned top_feed = t.high_feed[fh];
    for (int j = 0; j < kGroupsPerBlock; ++j) {
      BlockRow& row = t.rows[j][v];
      for (int step = 0; step < 4; ++step)
        row.fold[step] = steps.folds[step] ? uint32_t{0x97} << (23 - (4 * j + step)) : 0;
      const int place = 28 - 4 * j;  // the group's shifted-out bits: bits place to place + 3
      row.out_feed = uint64_t{fh} << place;
      row.top_feed = uint64_t{top_feed} << place;
    }
  }
  return t;
}

alignas(64) constexpr BlockTables kBlockTables = make_block_tables();

// The shift of each byte of a block to where the low byte stands at its step.
alignas(32) constexpr uint32_t kAddendShifts[3][8] = {
    {23, 22, 21, 20, 19, 18, 17, 16}, {15, 14, 13, 12, 11, 10, 9, 8}, {7, 6, 5, 4, 3, 2, 1, 0}};

// The ring of addends: four slots of 128 bytes (24 addends each), found by their offset from the
// ring's start. The slot two ahead is the offset with bit 8 flipped. The AVX2 stores need 32-byte
// alignment.
struct alignas(64) AddendRing {
  uint32_t slots[4][32];
};

}  // namespace

bool crc_blocks_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// One step: add the byte's addend, exclusive-or the fold. The out bit of the next step is taken
// from the word the step left.
#define TALLY_CRC_STEP(J, I, T0)                              \
  "addl (4*(4*" J "+" I "))(%q[ring],%q[slot]), %k[w]\n\t"   \
  "xorl (" J "*1024+4*" I ")(%q[" T0 "]), %k[w]\n\t"
#define TALLY_CRC_OUT(J, I, RAW)                              \
  "movl %k[w], %k[scratch]\n\t"                               \
  "andl $(1<<(31-4*" J "-" I ")), %k[scratch]\n\t"            \
  "xorl %k[scratch], %k[" RAW "]\n\t"
// Group J of the block. T0 points to the row of top(G), RM is the row offset of out(G-1); the row
// of top(G+1) waits in a second register for the next group, and the third, TM, is free. The
// group leaves the row of top(G+2) in TM and the row offset of out(G) in RAW, and the caller
// rotates the names: the three row registers by one a group, the two offsets by turns.
#define TALLY_CRC_GROUP(J, T0, TM, RM, RAW)                         \
  "movq (" J "*1024+16)(%q[rows],%q[" RM "]), %q[" TM "]\n\t"       \
  "xorq (" J "*1024+24)(%q[" T0 "]), %q[" TM "]\n\t"                \
  "movl %k[w], %k[" RAW "]\n\t"                                     \
  "andl $(1<<(31-4*" J ")), %k[" RAW "]\n\t"                        \
  TALLY_CRC_STEP(J, "0", T0) TALLY_CRC_OUT(J, "1", RAW)             \
  TALLY_CRC_STEP(J, "1", T0) TALLY_CRC_OUT(J, "2", RAW)             \
  TALLY_CRC_STEP(J, "2", T0) TALLY_CRC_OUT(J, "3", RAW)             \
  TALLY_CRC_STEP(J, "3", T0)                                        \
  "xorq %q[" RAW "], %q[" TM "]\n\t"                                \
  "shrq $(22-4*" J "), %q[" TM "]\n\t"                              \
  "addq %q[rows], %q[" TM "]\n\t"                                   \
  "shrq $(22-4*" J "), %q[" RAW "]\n\t"

size_t crc_blocks(FileCrc& crc, const uint8_t* data, size_t count) {
  if (count < kCrcBlocksMinimum || !crc_blocks_available()) return 0;

  const BlockTables& tables = kBlockTables;
  const uint8_t* const rows = reinterpret_cast<const uint8_t*>(&tables.rows[0][0]);
  const unsigned top = crc >> 12;
  const unsigned next = (crc >> 8) & 0x0F;
  // The group before the first is taken to have shifted out `next`, as next(G) = out(G-1).
  const uint8_t* r0 = rows + top * 64;                                  // top(G)
  const uint8_t* r1 = rows + (next ^ tables.high_feed[top]) * 64;       // top(G+1)
  const uint8_t* r2;                                                    // top(G+2), once made
  uint64_t p0 = next * 64;                                              // out(G-1)
  uint64_t p1 = 0;
  uint64_t scratch;
  uint32_t w = uint32_t{static_cast<uint8_t>(crc)} << 24;

  AddendRing ring;
  for (size_t i = 0; i < kCrcBlockSize; ++i) {
    ring.slots[0][i] = uint32_t{data[i]} << (23 - i);
    ring.slots[1][i] = uint32_t{data[kCrcBlockSize + i]} << (23 - i);
  }
  uint64_t slot = 0;  // the offset of the slot of the block the loop is at
  const uint8_t* p = data;
  const uint8_t* const last = data + count - kCrcBlocksMinimum;  // the last block start taken

  asm volatile(
      ".p2align 6\n"
      "1:\n\t"
      // The addends of the block after next, into the slot two ahead.
      "movq %q[slot], %q[scratch]\n\t"
      "xorq $256, %q[scratch]\n\t"
      "vpmovzxbd 48(%q[p]), %%ymm0\n\t"
      "vpsllvd %[shift0], %%ymm0, %%ymm0\n\t"
      "vmovdqa %%ymm0, (%q[ring],%q[scratch])\n\t"
      "vpmovzxbd 56(%q[p]), %%ymm1\n\t"
      "vpsllvd %[shift1], %%ymm1, %%ymm1\n\t"
      "vmovdqa %%ymm1, 32(%q[ring],%q[scratch])\n\t"
      "vpmovzxbd 64(%q[p]), %%ymm0\n\t"
      "vpsllvd %[shift2], %%ymm0, %%ymm0\n\t"
      "vmovdqa %%ymm0, 64(%q[ring],%q[scratch])\n\t"
      TALLY_CRC_GROUP("0", "r0", "r2", "p0", "p1")
      TALLY_CRC_GROUP("1", "r1", "r0", "p1", "p0")
      TALLY_CRC_GROUP("2", "r2", "r1", "p0", "p1")
      TALLY_CRC_GROUP("3", "r0", "r2", "p1", "p0")
      TALLY_CRC_GROUP("4", "r1", "r0", "p0", "p1")
      TALLY_CRC_GROUP("5", "r2", "r1", "p1", "p0")
      "shll $24, %k[w]\n\t"
      "addq $24, %q[p]\n\t"
      "addq $128, %q[slot]\n\t"
      "andq $511, %q[slot]\n\t"
      "cmpq %q[last], %q[p]\n\t"
      "jbe 1b\n\t"
      "vzeroupper\n\t"
      : [w] "+&r"(w), [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "=&r"(r2), [p0] "+&r"(p0),
        [p1] "+&r"(p1), [scratch] "=&r"(scratch), [slot] "+&r"(slot), [p] "+&r"(p)
      : [last] "r"(last), [rows] "r"(rows), [ring] "r"(ring.slots[0]),
        [shift0] "m"(kAddendShifts[0]), [shift1] "m"(kAddendShifts[1]),
        [shift2] "m"(kAddendShifts[2])
      : "xmm0", "xmm1", "memory", "cc");

  const unsigned end_top = static_cast<unsigned>((r0 - rows) / 64);
  const unsigned end_next = static_cast<unsigned>(p0 / 64);
  crc = static_cast<FileCrc>((end_top << 12) | (end_next << 8) | (w >> 24));
  return static_cast<size_t>(p - data);
}

#undef TALLY_CRC_GROUP
#undef TALLY_CRC_OUT
#undef TALLY_CRC_STEP

}  // namespace tally

#else

namespace tally {

bool crc_blocks_available() { return false; }

size_t crc_blocks(FileCrc&, const uint8_t*, size_t) { return 0; }

}  // namespace tally

#endif
