// The CRC update in bytes per second: the update as the file CRC runs it (24-byte blocks where the
// processor has AVX2), the portable four-byte update, and a plain loop of the one-byte step, over
// one file buffer of random bytes as the file CRC feeds it.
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

template <FileCrc (*Update)(FileCrc, const uint8_t*, size_t)>
void BM_CrcUpdate(benchmark::State& state) {
  const std::vector<uint8_t> data = file_buffer_of_random_bytes();
  FileCrc crc = 0;
  for (auto _ : state) {
    crc = Update(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_CrcUpdate<crc_update>)->Name("BM_CrcKernel");
BENCHMARK(BM_CrcUpdate<crc_update_groups>)->Name("BM_CrcGroups");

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
