// A directory of many small files for the search benchmarks: F0000000.DAT and up under the
// temporary directory, removed at the end of the benchmark.
#ifndef TALLY_BENCH_FILE_TREE_H
#define TALLY_BENCH_FILE_TREE_H

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos_parse.h"
#include "platform/posix/host_platform.h"
#include "platform/platform.h"

namespace tally {

class FileTree {
 public:
  explicit FileTree(int64_t count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    for (int64_t i = 0; i < count; ++i) std::ofstream(path_ + "/" + name(i)) << i;
  }
  ~FileTree() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  const std::string& path() const { return path_; }

  // Host options with the tree as the current directory.
  HostOptions options() const {
    HostOptions options;
    options.current_directory = path_;
    return options;
  }

  // The name of file `i`, and its file specification.
  static std::string name(int64_t i) {
    std::string digits = std::to_string(i);
    return "F" + std::string(7 - digits.size(), '0') + digits + ".DAT";
  }
  static FileSpec spec(int64_t i) { return spec_of(name(i).c_str()); }

  static FileSpec spec_of(const char* word) {
    FileSpec spec;
    parse_file_spec(word, spec);
    return spec;
  }

 private:
  std::string path_;
};

}  // namespace tally

#endif  // TALLY_BENCH_FILE_TREE_H
