// The host program's command line. Host options come first; the pattern and mode words are parsed
// the way DOS parses a program's first two words; a pattern with `/` gets a drive of its own.
#include "platform/host_args.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/dos_parse.h"

namespace tally {
namespace {

// Every failed parse leaves this status; only --help and --version set 0.
constexpr int kUsageStatus = 2;

// The text --help prints; parse_host_arguments returns false after appending it, so the program
// shows it and does not run.
const char kUsage[] =
    "usage: tally [--drive X=DIR]... [PATTERN [MODE]]\n"
    "       tally [-C DIR] [-r] [-q] [--unlisted] [--drive X=DIR]... [PATTERN [MODE]]\n"
    "       tally --help | --version\n"
    "\n"
    "PATTERN  files to list, a DOS pattern such as '*.TXT' or 'B:DATA?.*' (quote it, so that\n"
    "         the shell does not expand it); DIR/PATTERN lists the files of host directory DIR.\n"
    "         Without a pattern (or with a drive alone) the files are checked against the list\n"
    "         file TALYLIST.*, TALYFILE.* or -CATALOG.* in the current directory.\n"
    "MODE     F also writes the list to TALYLIST.CRC in the current directory.\n"
    "--drive X=DIR  drive letter X names host directory DIR\n"
    "-C DIR, --directory=DIR\n"
    "               run as if started in DIR: the list is read from and written to DIR, and\n"
    "               the other paths on the command line are taken from DIR\n"
    "-r, --tree     run in the current directory (or DIR) and in every directory below it,\n"
    "               each before its subdirectories, these in byte order of their names;\n"
    "               directories starting with '.' and symbolic links are passed over.\n"
    "               Without a pattern: check every directory that holds a list. With a\n"
    "               pattern (a name, no directory or drive): show or, with F, make a list in\n"
    "               every directory with a file to list. Each directory's output follows a\n"
    "               line '==> PATH'; a total of all of them ends the run. Status: 0 all\n"
    "               clean, 1 a problem in any directory, 2 aborted or nothing found\n"
    "--unlisted     a check also shows each file of the directory that its list does not\n"
    "               name (list files and the names a list-making run passes over aside),\n"
    "               after the list's lines, as 'NAME    .EXT - not in the list'; their count\n"
    "               comes in the summary before the count of files not found. They make\n"
    "               the status at least 1\n"
    "-q, --quiet    a check does not show the files that matched; in a tree, a directory\n"
    "               whose run ended clean shows nothing, not even its header, and only\n"
    "               counts in the total\n"
    "--help         show this text\n"
    "--version      show the program's title line\n";

// stat follows symbolic links, so a link to a directory counts as a directory here; a failed stat
// is simply false.
bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path of the command line as seen from the current directory, which -C may have moved.
std::string from_current(const HostOptions& options, const std::string& path) {
  // Empty and absolute paths stay as given, and nothing is prefixed while no -C has moved the
  // current directory; otherwise -C sub and the path data give sub/data.
  if (path.empty() || path[0] == '/' || options.current_directory == ".") return path;
  return options.current_directory + "/" + path;
}

bool is_any(const char* word, const char* a, const char* b) {
  return strcmp(word, a) == 0 || strcmp(word, b) == 0;
}

// The single-dash words that are options: every other word starting with one dash is a pattern.
bool is_short_option(const char* word) {
  // Only these three are options, so a word such as -CATALOG.* falls through to the pattern.
  return strcmp(word, "-C") == 0 || strcmp(word, "-r") == 0 || strcmp(word, "-q") == 0;
}

bool is_option_word(const char* word) {
  // Any word starting with two dashes counts, "--" and unknown ones included; these end the option
  // words only when the main loop reports them.
  return strncmp(word, "--", 2) == 0 || is_short_option(word);
}

// -C DIR and --directory=DIR, in the order given, each from where the one before it led. They
// are read before any other option, so that every other path is taken from the last of them.
bool read_directory_options(int argc, const char* const* argv, HostOptions& options,
                            std::string& err) {
  // Scans the same option words the main loop will, stopping at the first pattern or mode word, so
  // a -C after the pattern is never read here.
  for (int i = 1; i < argc && is_option_word(argv[i]); ++i) {
    const char* word = argv[i];
    if (strcmp(word, "--") == 0) break;
    const char* value = nullptr;
    if (is_any(word, "-C", "--directory") || strcmp(word, "--drive") == 0) {
      if (i + 1 == argc) {
        if (strcmp(word, "--drive") == 0) return true;  // reported with the other options
        err += std::string("tally: ") + word + " wants a directory\n";
        return false;
      }
      // The value is consumed even when it starts with a dash, so -C -r takes -r as a directory
      // name.
      value = argv[++i];
      // The drive's value is skipped here so that it is not taken for an option word; add_drive
      // reads it in the second pass, after every -C.
      if (strcmp(word, "--drive") == 0) continue;
    } else if (strncmp(word, "--directory=", 12) == 0) {
      value = word + 12;
    } else {
      continue;
    }
    std::string directory = from_current(options, value);
    // An empty --directory= is refused; the message names -C for both spellings.
    if (*value == '\0' || !is_directory(directory)) {
      err += std::string("tally: -C ") + value + ": not a directory\n";
      return false;
    }
    // The next -C is resolved from here: -C a -C b ends in a/b.
    options.current_directory = directory;
  }
  return true;
}

// Reads "X=DIR" into the drive table. False with a message in `err` when it is not valid.
bool add_drive(const char* value, HostOptions& options, std::string& err) {
  // A lowercase letter is raised, so c=disk fills slot 2, the same as C=disk.
  char letter = value[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // An empty value fails on the letter test before value[1] is read.
  if (letter < 'A' || letter > 'Z' || value[1] != '=' || value[2] == '\0') {
    err += "tally: --drive wants X=DIR, a drive letter and a directory, not '";
    err += value;
    err += "'\n";
    return false;
  }
  std::string directory = from_current(options, value + 2);
  std::string& slot = options.drive_directories[letter - 'A'];
  // A letter already filled by an earlier --drive is refused rather than replaced.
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
  directory = from_current(options, directory);
  if (!is_directory(directory)) {
    err += "tally: " + directory + ": not a directory\n";
    return false;
  }
  int free_letter = 0;
  // Takes the lowest free slot; --drive options are all read before the pattern, so with A given,
  // the pattern's directory becomes B.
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
  // The slot is filled only after every check passed, so a failed pattern leaves the drive table
  // as it was.
  options.drive_directories[free_letter] = directory;
  // Drive numbers start at 1 for A, so slot 1 becomes drive number 2.
  spec.drive = static_cast<DriveNumber>(free_letter + 1);
  return true;
}

}  // namespace

HostOptions::HostOptions() {
  // Both words start as an absent word parses, so a run given no pattern or mode sees the same
  // specs as parse_file_spec(nullptr).
  parse_file_spec(nullptr, command_line.first);
  parse_file_spec(nullptr, command_line.second);
}

// Returns true only when the program should run; false with status 0 after --help or --version, or
// with the usage status and a message in err.
bool parse_host_arguments(int argc, const char* const* argv, const char* title,
                          HostOptions& options, int& status, std::string& out, std::string& err) {
  status = kUsageStatus;
  // Directory options go first so that drive and pattern paths below are taken from the final
  // current directory.
  if (!read_directory_options(argc, argv, options, err)) return false;
  int i = 1;
  // A second pass over the same option words, now for everything except -C, which the first pass
  // handled.
  for (; i < argc && is_option_word(argv[i]); ++i) {
    const char* word = argv[i];
    if (strcmp(word, "--") == 0) {
      // The word after "--" is the pattern even when it starts with a dash.
      ++i;
      break;
    }
    if (is_any(word, "-C", "--directory")) {
      // Skips the directory value read in the first pass.
      ++i;  // read before the other options
      continue;
    }
    if (strncmp(word, "--directory=", 12) == 0) continue;
    if (is_any(word, "-r", "--tree")) {
      options.tree = true;
      continue;
    }
    if (is_any(word, "-q", "--quiet")) {
      options.quiet = true;
      continue;
    }
    if (strcmp(word, "--unlisted") == 0) {
      options.unlisted = true;
      continue;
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

  // At most a pattern and a mode remain; more usually means the shell expanded an unquoted
  // pattern.
  int words = argc - i;
  if (words > 2) {
    err +=
        "tally: too many arguments; quote the pattern so that the shell does not expand it, as "
        "in: tally '*.TXT' F\n";
    return false;
  }
  const char* pattern = words >= 1 ? argv[i] : nullptr;
  const char* mode = words >= 2 ? argv[i + 1] : nullptr;
  // A slash makes the pattern a host directory path on a drive of its own; without one, the word
  // parses as DOS would.
  if (pattern != nullptr && strchr(pattern, '/') != nullptr) {
    if (!parse_directory_pattern(pattern, options, err)) return false;
  } else {
    parse_file_spec(pattern, options.command_line.first);
  }
  parse_file_spec(mode, options.command_line.second);
  const FileSpec& first = options.command_line.first;
  // A blank first name character means no file name was given, which -r allows; otherwise the
  // pattern must carry neither a slash nor a drive.
  if (options.tree && first.name.chars[0] != ' ' &&
      (strchr(pattern, '/') != nullptr || first.drive != 0)) {
    err += std::string("tally: with -r the pattern is a name, without a directory or drive, not '") +
           pattern + "'\n";
    return false;
  }
  status = 0;
  return true;
}

// Prints what the parse produced, usage or version text to stdout and messages to stderr, and
// flushes stdout before the caller runs or exits.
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
