// The host program's command line. Host options come first; the pattern and mode words are parsed
// the way DOS parses a program's first two words; a pattern with `/` gets a drive of its own.
#include "platform/host_args.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>

#include "platform/dos_parse.h"

namespace tally {
namespace {

constexpr int kUsageStatus = 2;

const char kUsage[] =
    "usage: tally [--drive X=DIR]... [PATTERN [MODE]]\n"
    "       tally --help | --version\n"
    "\n"
    "PATTERN  files to list, a DOS pattern such as '*.TXT' or 'B:DATA?.*' (quote it, so that\n"
    "         the shell does not expand it); DIR/PATTERN lists the files of host directory DIR.\n"
    "         Without a pattern (or with a drive alone) the files are checked against the list\n"
    "         file TALYLIST.*, TALYFILE.* or -CATALOG.* in the current directory.\n"
    "MODE     F also writes the list to TALYLIST.CRC in the current directory.\n"
    "--drive X=DIR  drive letter X names host directory DIR\n"
    "--help         show this text\n"
    "--version      show the program's title line\n";

// On Windows the words arrive as UTF-8 and the path is read as such, not in the system's code
// page, so that any directory name can be given; elsewhere its bytes are taken as they are.
bool is_directory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::u8path(path), error);
}

// Reads "X=DIR" into the drive table. False with a message in `err` when it is not valid.
bool add_drive(const char* value, HostOptions& options, std::string& err) {
  char letter = value[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || value[1] != '=' || value[2] == '\0') {
    err += "tally: --drive wants X=DIR, a drive letter and a directory, not '";
    err += value;
    err += "'\n";
    return false;
  }
  std::string directory = value + 2;
  std::string& slot = options.drive_directories[letter - 'A'];
  if (!slot.empty()) {
    err += std::string("tally: drive ") + letter + ": is given twice\n";
    return false;
  }
  if (!is_directory(directory)) {
    err += "tally: --drive " + std::string(1, letter) + "=" + directory + ": not a directory\n";
    return false;
  }
  slot = directory;
  return true;
}

// Parses a PATTERN with a `/`: the part up to the last `/` becomes the first free drive letter,
// the rest is the pattern on that drive.
bool parse_directory_pattern(const char* word, HostOptions& options, std::string& err) {
  const char* slash = strrchr(word, '/');
  std::string directory(word, static_cast<size_t>(slash - word));
  if (directory.empty()) directory = "/";
  if (!is_directory(directory)) {
    err += "tally: " + directory + ": not a directory\n";
    return false;
  }
  int free_letter = 0;
  while (free_letter < kDriveLetters && !options.drive_directories[free_letter].empty()) {
    ++free_letter;
  }
  if (free_letter == kDriveLetters) {
    err += "tally: no drive letter is left for directory " + directory + "\n";
    return false;
  }
  FileSpec& spec = options.command_line.first;
  parse_file_spec(slash + 1, spec);
  if (spec.drive != 0) {
    err += std::string("tally: '") + word + "': a pattern after a directory names no drive\n";
    return false;
  }
  // An empty name would start a check run instead, which nobody naming a directory means.
  if (spec.name.chars[0] == ' ') {
    err += std::string("tally: '") + word + "': give a file pattern after the directory, as in " +
           directory + "/*.*\n";
    return false;
  }
  options.drive_directories[free_letter] = directory;
  spec.drive = static_cast<DriveNumber>(free_letter + 1);
  return true;
}

}  // namespace

HostOptions::HostOptions() {
  parse_file_spec(nullptr, command_line.first);
  parse_file_spec(nullptr, command_line.second);
}

bool parse_host_arguments(int argc, const char* const* argv, const char* title,
                          HostOptions& options, int& status, std::string& out, std::string& err) {
  status = kUsageStatus;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    const char* word = argv[i];
    if (strcmp(word, "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(word, "--help") == 0) {
      out += kUsage;
      status = 0;
      return false;
    }
    if (strcmp(word, "--version") == 0) {
      out += title;
      out += '\n';
      status = 0;
      return false;
    }
    if (strcmp(word, "--drive") == 0) {
      if (i + 1 == argc) {
        err += "tally: --drive wants X=DIR\n";
        return false;
      }
      if (!add_drive(argv[++i], options, err)) return false;
      continue;
    }
    if (strncmp(word, "--drive=", 8) == 0) {
      if (!add_drive(word + 8, options, err)) return false;
      continue;
    }
    err += std::string("tally: unknown option '") + word + "' (tally --help shows the usage)\n";
    return false;
  }

  int words = argc - i;
  if (words > 2) {
    err +=
        "tally: too many arguments; quote the pattern so that the shell does not expand it, as "
        "in: tally '*.TXT' F\n";
    return false;
  }
  const char* pattern = words >= 1 ? argv[i] : nullptr;
  const char* mode = words >= 2 ? argv[i + 1] : nullptr;
  if (pattern != nullptr && strchr(pattern, '/') != nullptr) {
    if (!parse_directory_pattern(pattern, options, err)) return false;
  } else {
    parse_file_spec(pattern, options.command_line.first);
  }
  parse_file_spec(mode, options.command_line.second);
  status = 0;
  return true;
}

bool parse_host_arguments(int argc, char** argv, const char* title, HostOptions& options,
                          int& status) {
  std::string out;
  std::string err;
  bool run = parse_host_arguments(argc, argv, title, options, status, out, err);
  fputs(out.c_str(), stdout);
  fputs(err.c_str(), stderr);
  fflush(stdout);
  return run;
}

}  // namespace tally
