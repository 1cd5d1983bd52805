// The host directory view: a whole enumeration resumed the way the logic resumes it, and one
// lookup per file, over directories of growing size. Time per file should not grow with N.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos_parse.h"
#include "platform/host_platform.h"

namespace tally {
namespace {

// A temporary directory of `count` small files named F0000000.DAT and up.
class FileDirectory {
 public:
  explicit FileDirectory(int64_t count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    for (int64_t i = 0; i < count; ++i) {
      std::ofstream(path_ + "/" + name(i)) << i;
    }
  }
  ~FileDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  static std::string name(int64_t i) {
    std::string digits = std::to_string(i);
    return "F" + std::string(7 - digits.size(), '0') + digits + ".DAT";
  }

 private:
  std::string path_;
};

FileSpec spec_of(const char* word) {
  FileSpec spec;
  parse_file_spec(word, spec);
  return spec;
}

void ResumedEnumeration(benchmark::State& state) {
  FileDirectory directory(state.range(0));
  HostOptions options;
  options.current_directory = directory.path();
  options.console_fd = -1;
  HostPlatform platform(options);
  const FileSpec pattern = spec_of("*.*");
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
  FileDirectory directory(state.range(0));
  HostOptions options;
  options.current_directory = directory.path();
  options.console_fd = -1;
  HostPlatform platform(options);
  std::vector<FileSpec> specs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    specs.push_back(spec_of(FileDirectory::name(i).c_str()));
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
