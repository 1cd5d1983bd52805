// Helpers of the host platform tests: a temporary directory that is removed afterwards, files
// made in it, and names written the way the platform takes them.
#ifndef TALLY_TESTS_HOST_TEST_SUPPORT_H
#define TALLY_TESTS_HOST_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos_parse.h"
#include "platform/platform.h"

namespace tally {

// A fresh directory under the temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Read-only files inside must not stop the removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(*this / name, std::ios::binary) << contents;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return lstat((*this / name).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

// The file specification a command-line word gives.
inline FileSpec spec_of(const char* word) {
  FileSpec spec;
  parse_file_spec(word, spec);
  return spec;
}

inline std::string field_text(const NameField& name) {
  return std::string(name.chars, kNameFieldLength);
}

}  // namespace tally

#endif  // TALLY_TESTS_HOST_TEST_SUPPORT_H
