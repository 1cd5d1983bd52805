// The fast CRC updates against a plain reference written here from the CRC's definition: random
// data of every short length at every alignment, of random lengths, from every kind of starting
// value, and long buffers. Both the update the file CRC runs (24-byte blocks where the processor
// has AVX2) and the portable four-byte update are checked, and the block loop on its own.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "checksum/crc.h"
#include "checksum/crc_blocks.h"

namespace tally {
namespace {

// The CRC as defined, a byte at a time and a bit of arithmetic at a time: the 16 bits shifted left
// by one, the byte added to the low eight with the carry out of them dropped, and 0xA097 folded
// in when the bit shifted out of the top was set.
FileCrc reference(FileCrc crc, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const unsigned shifted_out = (crc >> 15) & 1;
    const unsigned high = (unsigned{crc} << 1) & 0xFF00;
    const unsigned low = ((unsigned{crc} << 1) + data[i]) % 256;
    crc = static_cast<FileCrc>(high | low);
    if (shifted_out == 1) crc = static_cast<FileCrc>(crc ^ 0xA097);
  }
  return crc;
}

std::vector<uint8_t> random_data(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> data(n);
  for (uint8_t& b : data) b = static_cast<uint8_t>(gen());
  return data;
}

struct Update {
  const char* name;
  FileCrc (*update)(FileCrc, const uint8_t*, size_t);
};

class CrcKernel : public ::testing::TestWithParam<Update> {
 protected:
  FileCrc crc_update(FileCrc crc, const uint8_t* data, size_t count) const {
    return GetParam().update(crc, data, count);
  }
};

INSTANTIATE_TEST_SUITE_P(Updates, CrcKernel,
                         ::testing::Values(Update{"AsTheFileCrcRunsIt", tally::crc_update},
                                           Update{"FourBytesAtATime", crc_update_groups}),
                         [](const ::testing::TestParamInfo<Update>& info) {
                           return std::string(info.param.name);
                         });

// Every length from 0 to 300 at each of the first eight alignments of a buffer, each from a
// starting value of its own, so that short tails, whole groups and misaligned reads all meet
// every high-byte state.
TEST_P(CrcKernel, AgreesWithTheReferenceForEveryShortLengthAndAlignment) {
  const std::vector<uint8_t> data = random_data(300 + 8, 1);
  std::mt19937 gen(2);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 300; ++length) {
      const FileCrc start = static_cast<FileCrc>(gen());
      ASSERT_EQ(crc_update(start, data.data() + offset, length),
                reference(start, data.data() + offset, length))
          << "offset " << offset << ", length " << length << ", start " << start;
    }
  }
}

// Each of the 65,536 starting values through the same run of bytes: every state of the high
// byte's table lookups and every low byte entering the first steps, through two whole blocks and
// a tail of groups and single steps.
TEST_P(CrcKernel, AgreesWithTheReferenceFromEveryStartingValue) {
  const std::vector<uint8_t> data = random_data(2 * kCrcBlockSize + 53, 3);
  for (unsigned start = 0; start <= 0xFFFF; ++start) {
    const FileCrc crc = static_cast<FileCrc>(start);
    ASSERT_EQ(crc_update(crc, data.data(), data.size()), reference(crc, data.data(), data.size()))
        << "start " << start;
  }
}

// Long buffers, including the byte patterns that stress the dropped carry of the low byte (all
// 0xFF) and long runs of the same byte.
TEST_P(CrcKernel, AgreesWithTheReferenceOverLongBuffers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"random, one file buffer", random_data(55296, 4)},
      {"random, one MiB and three bytes", random_data((1u << 20) + 3, 5)},
      {"all 0xFF", std::vector<uint8_t>(70001, 0xFF)},
      {"all zero", std::vector<uint8_t>(70001, 0x00)},
      {"all 0x80", std::vector<uint8_t>(4099, 0x80)},
  };
  for (const Case& c : cases) {
    for (FileCrc start : {FileCrc{0}, FileCrc{0xFFFF}, FileCrc{0x8001}}) {
      EXPECT_EQ(crc_update(start, c.data.data(), c.data.size()),
                reference(start, c.data.data(), c.data.size()))
          << c.name << ", start " << start;
    }
  }
}

// A file is checksummed chunk by chunk: the value must carry over any split of the bytes.
TEST_P(CrcKernel, ContinuesAcrossAnySplit) {
  const std::vector<uint8_t> data = random_data(197, 6);
  const FileCrc whole = reference(0x1234, data.data(), data.size());
  for (size_t split = 0; split <= data.size(); ++split) {
    const FileCrc first = crc_update(0x1234, data.data(), split);
    EXPECT_EQ(crc_update(first, data.data() + split, data.size() - split), whole)
        << "split at " << split;
  }
}

// Random lengths under 256 KiB, from random starting values at random alignments: lengths that
// end anywhere in a block, a group or a file buffer.
TEST_P(CrcKernel, AgreesWithTheReferenceOverRandomLengths) {
  constexpr int kMostBits = 18;
  const std::vector<uint8_t> data = random_data((size_t{1} << kMostBits) + 8, 9);
  std::mt19937 gen(10);
  for (int round = 0; round < 300; ++round) {
    const size_t offset = gen() % 8;
    // Lengths spread over every scale: the bit length first, then the length.
    const unsigned bits = gen() % kMostBits + 1;
    const size_t length = gen() % (size_t{1} << bits);
    const FileCrc start = static_cast<FileCrc>(gen());
    ASSERT_EQ(crc_update(start, data.data() + offset, length),
              reference(start, data.data() + offset, length))
        << "offset " << offset << ", length " << length << ", start " << start;
  }
}

// The block loop takes whole blocks, as many as leave at least two and fewer than three after
// them, and nothing below three blocks; what it takes has the reference CRC. Where the processor
// lacks AVX2 it takes nothing, and the test says it could not run the loop.
TEST(CrcBlocks, TakesWholeBlocksLeavingTwoAndAgreesWithTheReference) {
  const std::vector<uint8_t> data = random_data(5000 + 3, 7);
  std::mt19937 gen(8);
  std::vector<size_t> counts = {0, 1, 47, 71, 72, 73, 95, 96, 97, 119, 120, 121, 500, 4999, 5000};
  for (int i = 0; i < 200; ++i) counts.push_back(gen() % 5001);
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t count : counts) {
      const FileCrc start = static_cast<FileCrc>(gen());
      FileCrc crc = start;
      const size_t taken = crc_blocks(crc, data.data() + offset, count);
      if (!crc_blocks_available() || count < kCrcBlocksMinimum) {
        ASSERT_EQ(taken, 0u) << "offset " << offset << ", count " << count;
        EXPECT_EQ(crc, start) << "offset " << offset << ", count " << count;
        continue;
      }
      ASSERT_EQ(taken % kCrcBlockSize, 0u) << "offset " << offset << ", count " << count;
      ASSERT_GE(count - taken, 2 * kCrcBlockSize) << "offset " << offset << ", count " << count;
      ASSERT_LT(count - taken, 3 * kCrcBlockSize) << "offset " << offset << ", count " << count;
      EXPECT_EQ(crc, reference(start, data.data() + offset, taken))
          << "offset " << offset << ", count " << count;
    }
  }
  if (!crc_blocks_available())
    GTEST_SKIP() << "the processor or system lacks AVX2 (or is not x86-64): the block loop in "
                    "assembly is not run, only its refusal to take anything is checked";
}

}  // namespace
}  // namespace tally
