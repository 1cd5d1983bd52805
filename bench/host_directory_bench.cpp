// The host directory view: a whole enumeration resumed the way the logic resumes it, and one
// lookup per file, over directories of growing size. Time per file should not grow with N.
#include <benchmark/benchmark.h>

#include <vector>

#include "file_tree.h"
#include "platform/posix/host_platform.h"

namespace tally {
namespace {

void ResumedEnumeration(benchmark::State& state) {
  FileTree directory(state.range(0));
  HostOptions options = directory.options();
  options.console_fd = -1;
  HostPlatform platform(options);
  const FileSpec pattern = FileTree::spec_of("*.*");
  for (auto _ : state) {
    int64_t found_count = 0;
    SearchRecord record{pattern, 0};
    SearchResult found;
    bool more = platform.find_first(record, found);
    while (more) {
      ++found_count;
      record.spec = FileSpec{pattern.drive, found.name};
      platform.find_first(record, found);
      record.spec = pattern;
      more = platform.find_next(record, found);
    }
    if (found_count != state.range(0)) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ResumedEnumeration)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void LookupEachFile(benchmark::State& state) {
  FileTree directory(state.range(0));
  HostOptions options = directory.options();
  options.console_fd = -1;
  HostPlatform platform(options);
  std::vector<FileSpec> specs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    specs.push_back(FileTree::spec(i));
  }
  for (auto _ : state) {
    for (const FileSpec& spec : specs) {
      SearchRecord record{spec, 0};
      SearchResult found;
      if (!platform.find_first(record, found)) state.SkipWithError("not found");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LookupEachFile)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tally
