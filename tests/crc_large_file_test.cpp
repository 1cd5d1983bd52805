// The file CRC of a file of more than 4 GiB on the host: every byte counts, past the 32-bit size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checksum/crc.h"
#include "host_test_support.h"
#include "platform/posix/host_platform.h"
#include "run/run_state.h"
#include "sim_platform.h"

namespace tally {
namespace {

// The CRC update by a zero byte is linear over GF(2): x -> (x << 1) ^ (top bit ? 0xA097 : 0).
// A map is kept as the images of the 16 bits; k zero bytes are the k-th power, by squaring.
using LinearMap = std::array<uint16_t, 16>;

uint16_t image(const LinearMap& m, uint16_t x) {
  uint16_t y = 0;
  for (int i = 0; i < 16; ++i) {
    if (x & (1u << i)) y ^= m[i];
  }
  return y;
}

LinearMap compose(const LinearMap& a, const LinearMap& b) {
  LinearMap c;
  for (int i = 0; i < 16; ++i) c[i] = image(a, b[i]);
  return c;
}

uint16_t advance_zeros(uint16_t crc, uint64_t count) {
  LinearMap step, result;
  for (int i = 0; i < 16; ++i) {
    step[i] = crc_step(static_cast<FileCrc>(1u << i), 0);
    result[i] = static_cast<uint16_t>(1u << i);
  }
  for (; count != 0; count >>= 1) {
    if (count & 1) result = compose(step, result);
    step = compose(step, step);
  }
  return image(result, crc);
}

TEST(CrcLargeFile, FileOverFourGibibytesCountsEveryByte) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "reads 4 GiB: run in the normal build only";
  }
  // Data at the start, across the 4 GiB mark and at the end; holes of zero bytes between.
  const uint64_t size = (uint64_t{1} << 32) + 1000;
  struct Piece {
    uint64_t at;
    std::string bytes;
  };
  std::mt19937 gen(42);
  auto random = [&gen](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  };
  const std::vector<Piece> pieces = {
      {0, random(1000)}, {(uint64_t{1} << 32) - 500, random(1000)}, {size - 200, random(200)}};

  TempDir dir;
  int fd = ::open((dir / "BIG.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  bool made = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const Piece& p : pieces) {
    made = made && pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)) ==
                       static_cast<ssize_t>(p.bytes.size());
  }
  ::close(fd);
  if (!made) GTEST_SKIP() << "this file system cannot hold a sparse file of 4 GiB";

  FileCrc expected = 0;
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    expected = advance_zeros(expected, p.at - at);
    for (unsigned char b : p.bytes) expected = crc_step(expected, b);
    at = p.at + p.bytes.size();
  }
  expected = advance_zeros(expected, (128 - size % 128) % 128);

  HostOptions options;
  options.current_directory = dir.path();
  options.console_fd = ::open("/dev/null", O_WRONLY);
  {
    HostPlatform platform(options);
    auto run = std::make_unique<tally::Run>(platform);
    ASSERT_TRUE(crc_file(*run, 0, name_field("BIG.BIN"), size));
    EXPECT_EQ(run->state.last_crc, expected);
  }
  ::close(options.console_fd);
}

}  // namespace
}  // namespace tally
