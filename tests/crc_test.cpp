// The file CRC against a plain one-pass reference: the file's bytes, then zero bytes up to the next
// whole 128-byte record.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "checksum/crc.h"
#include "sim_platform.h"

namespace tally {
namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(CrcStep, KnownValues) {
  EXPECT_EQ(reference_crc(""), 0x0000);
  EXPECT_EQ(reference_crc("abc"), 0x738E);
  EXPECT_EQ(reference_crc(std::string(128, '\0')), 0x0000);
  EXPECT_EQ(reference_crc(std::string(1, '\0')), 0x0000);
  // The add into the low byte drops its carry instead of passing it to the high byte.
  EXPECT_EQ(crc_step(0x00FF, 0x01), 0x01FF);
  EXPECT_EQ(crc_step(0x8000, 0x00), 0xA097);
}

class CrcFileTest : public ::testing::Test {
 protected:
  SimPlatform sim;
  std::unique_ptr<tally::Run> run = std::make_unique<tally::Run>(sim);

  bool crc_of(const std::string& name, FileSize size, int drive = 0) {
    sim.console.clear();
    return crc_file(*run, static_cast<DriveNumber>(drive), name_field(name), size);
  }
};

TEST_F(CrcFileTest, MatchesTheOnePassReferenceAtEveryChunkBoundary) {
  const size_t chunk = kFileBufferSize;
  const size_t sizes[] = {0,         1,         3,         127,           128,       129,
                          256,       chunk - 1, chunk,     chunk + 1,     70000,     2 * chunk - 92,
                          2 * chunk, 3 * chunk + 300};
  unsigned seed = 1;
  for (size_t size : sizes) {
    std::string data = random_bytes(size, seed++);
    sim.put_file(0, "DATA.BIN", data);
    ASSERT_TRUE(crc_of("DATA.BIN", size)) << size;
    FileCrc expected = reference_crc(data);
    EXPECT_EQ(run->state.last_crc, expected) << size;
    EXPECT_EQ(sim.console, shown_crc(data)) << size;
  }
  sim.put_file(0, "ABC", "abc");
  ASSERT_TRUE(crc_of("ABC", 3));
  EXPECT_EQ(sim.console, "73 8E");
}

// A platform may hand out the bytes where it holds them, in pieces shorter than asked for and
// not on record boundaries: the CRC is the same, the zero bytes go only after the file's end,
// and the file buffer is never read in place of the bytes handed out.
TEST_F(CrcFileTest, BytesHandedOutInPlaceInAnyPiecesGiveTheSameCrc) {
  const size_t pieces[] = {1, 3, 127, 128, 129, 1000, kFileBufferSize - 1};
  const size_t sizes[] = {1, 127, 128, 129, 5000, kFileBufferSize + 77};
  unsigned seed = 100;
  for (size_t size : sizes) {
    std::string data = random_bytes(size, seed++);
    sim.put_file(0, "DATA.BIN", data);
    for (size_t piece : pieces) {
      sim.in_place_piece = piece;
      std::fill(run->file_buffer, run->file_buffer + kFileBufferSize, uint8_t{0xA5});
      ASSERT_TRUE(crc_of("DATA.BIN", size)) << size << " in pieces of " << piece;
      EXPECT_EQ(run->state.last_crc, reference_crc(data)) << size << " in pieces of " << piece;
    }
  }
  sim.in_place_piece = 5;
  sim.faults.fail_read.insert("DATA.BIN");
  EXPECT_FALSE(crc_of("DATA.BIN", 10));
  EXPECT_EQ(sim.console, " ++Read failed++\r\n");
  EXPECT_EQ(sim.open_handles(), 0u);
}

TEST_F(CrcFileTest, AFileThatChangedSizeSinceItsSearchIsReadWhole) {
  std::string data = random_bytes(3000, 7);
  sim.put_file(0, "GROWN.BIN", data);
  ASSERT_TRUE(crc_of("GROWN.BIN", 100));  // the search saw 100 bytes
  EXPECT_EQ(run->state.last_crc, reference_crc(data));
  ASSERT_TRUE(crc_of("GROWN.BIN", 5000));
  EXPECT_EQ(run->state.last_crc, reference_crc(data));
}

TEST_F(CrcFileTest, OpensOnTheGivenDrive) {
  sim.put_file(0, "A.TXT", "zero");
  sim.put_file(2, "A.TXT", "abc");
  ASSERT_TRUE(crc_of("A.TXT", 3, 2));
  EXPECT_EQ(sim.console, "73 8E");
}

TEST_F(CrcFileTest, OpenAndReadFailuresShowNoChecksum) {
  sim.put_file(0, "A.TXT", "abc");
  sim.faults.fail_open.insert("A.TXT");
  EXPECT_FALSE(crc_of("A.TXT", 3));
  EXPECT_EQ(sim.console, " ++Open failed++\r\n");
  EXPECT_FALSE(crc_of("NONE.TXT", 3));
  EXPECT_EQ(sim.console, " ++Open failed++\r\n");

  sim.faults.fail_open.clear();
  sim.faults.fail_read.insert("A.TXT");
  EXPECT_FALSE(crc_of("A.TXT", 3));
  EXPECT_EQ(sim.console, " ++Read failed++\r\n");
  EXPECT_EQ(sim.open_handles(), 0u);
}

}  // namespace
}  // namespace tally
