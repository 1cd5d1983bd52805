// The CRC update in bytes per second: the four-byte kernel against a plain loop of the one-byte
// step, over one file buffer of random bytes as the file CRC feeds it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "checksum/crc.h"
#include "run/run_state.h"

namespace tally {
namespace {

std::vector<uint8_t> file_buffer_of_random_bytes() {
  std::mt19937 gen(1);
  std::vector<uint8_t> data(kFileBufferSize);
  for (uint8_t& b : data) b = static_cast<uint8_t>(gen());
  return data;
}

void BM_CrcKernel(benchmark::State& state) {
  const std::vector<uint8_t> data = file_buffer_of_random_bytes();
  FileCrc crc = 0;
  for (auto _ : state) {
    crc = crc_update(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CrcKernel);

void BM_CrcPlainStep(benchmark::State& state) {
  const std::vector<uint8_t> data = file_buffer_of_random_bytes();
  FileCrc crc = 0;
  for (auto _ : state) {
    for (uint8_t b : data) crc = crc_step(crc, b);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CrcPlainStep);

}  // namespace
}  // namespace tally
