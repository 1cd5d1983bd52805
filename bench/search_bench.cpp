// The host directory search per entry: a whole resumable enumeration of a directory of small
// files through the logic's search, the way the list-making run walks it, and a lookup of each
// file by its exact name, the way the check run finds listed files.
#include <benchmark/benchmark.h>

#include <memory>

#include "file_tree.h"
#include "platform/posix/host_platform.h"
#include "run/run_state.h"
#include "search/search.h"

namespace tally {
namespace {

void BM_HostSearchEnumeration(benchmark::State& state) {
  const FileTree tree(state.range(0));
  const HostOptions options = tree.options();
  int64_t entries = 0;
  for (auto _ : state) {
    // A platform of its own each time: the directory is read as a run reads it, once.
    HostPlatform platform(options);
    auto run = std::make_unique<Run>(platform);
    run->state.search.current.spec = FileTree::spec_of("*.*");
    run->state.first_search = true;
    while (find_match(*run)) ++entries;
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_HostSearchEnumeration)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_HostSearchLookup(benchmark::State& state) {
  const int64_t count = state.range(0);
  const FileTree tree(count);
  const HostOptions options = tree.options();
  int64_t entries = 0;
  for (auto _ : state) {
    HostPlatform platform(options);
    auto run = std::make_unique<Run>(platform);
    for (int64_t i = 0; i < count; ++i) {
      run->state.search.current.spec = FileTree::spec(i);
      run->state.first_search = true;
      if (find_match(*run)) ++entries;
    }
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_HostSearchLookup)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tally
