// The host directory search per entry: a whole resumable enumeration of a directory of small
// files through the logic's search, the way the list-making run walks it, and a lookup of each
// file by its exact name, the way the check run finds listed files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/host_platform.h"
#include "run/run_state.h"
#include "search/search.h"

namespace tally {
namespace {

// A directory of `count` one-byte files F0000001 ... under the temporary directory, removed at
// the end of the benchmark.
class FileTree {
 public:
  explicit FileTree(int count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    for (int i = 1; i <= count; ++i) {
      char name[16];
      snprintf(name, sizeof name, "F%07d", i);
      int fd = open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        if (write(fd, "x", 1) != 1) perror(name);
        close(fd);
      }
    }
  }
  ~FileTree() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

NameField field(const char* text) {
  NameField name;
  for (int i = 0; i < kNameFieldLength; ++i) name.chars[i] = text[i];
  return name;
}

HostOptions options_for(const FileTree& tree) {
  HostOptions options;
  options.current_directory = tree.path();
  return options;
}

void BM_HostSearchEnumeration(benchmark::State& state) {
  const FileTree tree(static_cast<int>(state.range(0)));
  const HostOptions options = options_for(tree);
  int64_t entries = 0;
  for (auto _ : state) {
    // A platform of its own each time: the directory is read as a run reads it, once.
    HostPlatform platform(options);
    auto run = std::make_unique<Run>(platform);
    run->state.search.current.spec = FileSpec{0, field("???????????")};
    run->state.first_search = true;
    while (find_match(*run)) ++entries;
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_HostSearchEnumeration)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_HostSearchLookup(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const FileTree tree(count);
  const HostOptions options = options_for(tree);
  int64_t entries = 0;
  for (auto _ : state) {
    HostPlatform platform(options);
    auto run = std::make_unique<Run>(platform);
    for (int i = 1; i <= count; ++i) {
      char text[16];
      snprintf(text, sizeof text, "F%07d   ", i);
      run->state.search.current.spec = FileSpec{0, field(text)};
      run->state.first_search = true;
      if (find_match(*run)) ++entries;
    }
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_HostSearchLookup)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tally
