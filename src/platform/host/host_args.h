// The host program's command line: host options, then the pattern and mode words that become the
// program's two file specifications.
#ifndef TALLY_PLATFORM_HOST_ARGS_H
#define TALLY_PLATFORM_HOST_ARGS_H

#include <array>
#include <string>

#include "platform/platform.h"

namespace tally {

constexpr int kDriveLetters = 26;  // A to Z

// What the host platform is started with.
struct HostOptions {
  HostOptions();

  // The host directory of drive 0, the current drive; with `container`, the path inside it.
  std::string current_directory = ".";
  // The disk image or archive -C leads into (its host path); empty: none.
  std::string container;
  // The host directory of each drive letter, A first; empty: the letter is not mapped.
  std::array<std::string, kDriveLetters> drive_directories;
  // The two words as parsed into file specifications.
  CommandLine command_line;
  // Where console output goes.
  int console_fd = 1;
  // --lf: console lines end in LF alone, and the output ends with a line end.
  bool lf_line_ends = false;
  // -r: every directory from the current one down gets a run of its own.
  bool tree = false;
  // -q: lines of files that matched their list are not shown.
  bool quiet = false;
  // --unlisted: a check also shows the files its list does not name.
  bool unlisted = false;
  // --json: one JSON object a line on standard output instead of the console text.
  bool json = false;
  // --archives (with -r): every disk image and archive in the tree is walked as a directory.
  bool archives = false;
  // A hint for standard error at the end of the run, found before it (empty: none).
  std::string closing_hint;
};

// Reads `tally [OPTION]... [PATTERN [MODE]]`, `--help` and `--version` (`-h`, `-V`) into `options`. With
// -C DIR, DIR becomes the current directory and every other path is taken from it.
// True: run the program. False: the program ends now with `status` (0 after --help or --version,
// which print on standard output; 2 after a usage error, reported on standard error).
bool parse_host_arguments(int argc, char** argv, const char* title, HostOptions& options,
                          int& status);

// The same, with what would go to standard output and standard error kept in `out` and `err`.
bool parse_host_arguments(int argc, const char* const* argv, const char* title,
                          HostOptions& options, int& status, std::string& out, std::string& err);

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_ARGS_H
