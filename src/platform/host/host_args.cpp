// The host program's command line. Host options come first; the pattern and mode words are parsed
// the way DOS parses a program's first two words; a pattern with `/` gets a drive of its own.
#include "platform/host/host_args.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <vector>

#include "platform/container/container.h"
#include "platform/dos_parse.h"
#include "platform/host/host_hints.h"
#include "platform/host/host_names.h"

namespace tally {
namespace {

constexpr int kUsageStatus = 2;

// How the hints quote a pattern. A POSIX shell takes single quotes away; cmd does not, so on
// Windows the hint uses double quotes, which cmd, PowerShell and the POSIX shells of Windows all
// take away. The usage also says there that -r is not in that build.
#ifdef _WIN32
#define TALLY_QUOTED_PATTERN "\"*.TXT\""
#define TALLY_PATTERN_USAGE                                                           \
  "PATTERN  a DOS file pattern such as *.TXT or B:DATA?.*; a shell that expands\n"   \
  "         patterns needs it in double quotes, as in \"*.TXT\". Two words that\n"   \
  "         both name files, the first without * or ?, are refused as a pattern\n"  \
  "         the shell expanded. DIR\\PATTERN (or DIR/PATTERN) lists the matching\n" \
  "         files of directory DIR.\n"
#else
#define TALLY_QUOTED_PATTERN "'*.TXT'"
#define TALLY_PATTERN_USAGE                                                         \
  "PATTERN  a DOS file pattern such as '*.TXT' or 'B:DATA?.*'; quote it, so that\n" \
  "         the shell does not expand it. Two words that both name files, the\n"    \
  "         first without * or ?, are refused as a pattern the shell expanded.\n"   \
  "         DIR/PATTERN lists the matching files of host directory DIR.\n"
#endif
// What -C says of disk images and archives: the Windows build reads no archives.
#ifdef _WIN32
#define TALLY_CONTAINER_USAGE                                                      \
  "                DIR that is, or passes through, a FAT disk image runs\n"       \
  "                inside it, only reading: GAMES.IMG, GAMES.IMG\\UTILS\n"     \
  "                (archives are read by the Linux build only)\n"
#else
#define TALLY_CONTAINER_USAGE                                                     \
  "                DIR that is, or passes through, a FAT disk image or an\n"     \
  "                archive (ZIP, LZH, ISO, 7z, CAB, RAR, tar) runs inside it,\n" \
  "                only reading: GAMES.IMG, GAMES.IMG/UTILS, CD.ISO/DOS\n"
#endif
#define TALLY_TREE_USAGE "-r, --tree      "
#ifdef _WIN32
#define TALLY_ARCHIVES_KINDS "disk image"
#else
#define TALLY_ARCHIVES_KINDS "disk image and archive"
#endif
#define TALLY_ARCHIVES_USAGE                                                      \
  "--archives      with -r, also walk every " TALLY_ARCHIVES_KINDS " of the\n" \
  "                tree as a directory, right after its directory's run, under\n" \
  "                '==> PATH/GAMES.ZIP' headers; not with F (only read)\n"

const char kUsage[] =
    "usage: tally [-C DIR] [-r] [-q] [--unlisted] [--lf] [--json] [--drive X=DIR]...\n"
    "             [--archives] [PATTERN [MODE]]\n"
    "       tally -h | --help | -V | --version\n"
    "\n"
    "With PATTERN, show the CRC of each file it matches; with MODE F, also write\n"
    "these lines to the list TALYLIST.CRC in the current directory. Without\n"
    "PATTERN (or with a drive alone, such as B:), check each file named in the\n"
    "list TALYLIST.*, TALYFILE.* or -CATALOG.* of the current directory.\n"
    "Only files with DOS 8.3 names are seen, and the check is a 16-bit CRC: what\n"
    "it catches and misses is in docs/CHECK.md and in man tally.\n"
    "\n"
    TALLY_PATTERN_USAGE
    "MODE     a word starting with F writes the list. A run that writes the list\n"
    "         never lists the TALYLIST.CRC it replaces; one that finds no file to\n"
    "         list ends as a pattern that matches nothing, and keeps the old list.\n"
    "\n"
    "-C DIR, --directory=DIR\n"
    "                run as if started in DIR: the list is read from and written\n"
    "                to DIR, and the other paths given are taken from DIR. A\n"
    TALLY_CONTAINER_USAGE
    TALLY_TREE_USAGE "run in the current directory (or DIR) and in every one\n"
    "                below it, but for those starting with '.' and links to\n"
    "                them: without PATTERN, check each directory that holds a\n"
    "                list; with PATTERN (a name alone), show or with F make a\n"
    "                list in each directory with a matching file. Each\n"
    "                directory follows a line '==> PATH'; a total of all of\n"
    "                them ends the run\n"
    TALLY_ARCHIVES_USAGE
    "--unlisted      a check also shows each file its list does not name, as\n"
    "                'NAME    .EXT - not in the list', and each file no list can\n"
    "                name (not an 8.3 name, a case variant), and counts them\n"
    "-q, --quiet     a check does not show the files that matched; in a tree, a\n"
    "                directory that checked clean shows nothing at all\n"
    "--lf            console lines end in LF, not CR LF, and the output ends with\n"
    "                a line end; list files are unchanged\n"
    "--json          instead of the console text, one JSON object a line: each\n"
    "                file listed or checked (path, name, status, crc, expected,\n"
    "                list), each directory's counts and the total\n"
    "--drive X=DIR   drive letter X names host directory DIR\n"
    "-h, --help      show this text\n"
    "-V, --version   show the program's title line\n"
    "--              ends the options; any word before PATTERN starting with - is\n"
    "                an option, and one-letter options run together (-rq)\n"
    "\n"
    "Standard error gets the reason when a file cannot be made, opened or read,\n"
    "and the count of files the pattern's directory holds that could not be\n"
    "listed (names that are not DOS 8.3 names, links to nothing). On a terminal,\n"
    "a file that takes more than a second shows its progress there.\n"
    "\n"
    "Exit status:\n"
    "  0      every listed file matched, or a list was made\n"
    "  1      a check ended, but a file did not match, was not in the list\n"
    "         (--unlisted), or a line or file could not be read; or the new list\n"
    "         was left as TALYLIST.$$$; or the output could not be written\n"
    "  2      the run was aborted, or a usage error\n"
    "  48-57  listed files were not found: the code of the last digit of their\n"
    "         count ('0' to '9')\n"
    "  With -r: 0 all clean, 1 a problem in any directory, 2 aborted or nothing\n"
    "  found\n"
    "\n"
    "The manual page tally(1) tells more: man tally\n";

// Why `path` cannot be taken as a directory: the system's reason ("No such file or directory",
// "File name too long", ...), or "not a directory"; empty when it is one. On Windows the words
// arrive as UTF-8 and the path is read as such, not in the system's code page, so that any
// directory name can be given; elsewhere its bytes are taken as they are.
std::string directory_problem(const std::string& path) {
  if (path.empty()) return "not a directory";
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(std::filesystem::u8path(path), error);
  if (error) return error.message();
  if (!std::filesystem::is_directory(status)) return "not a directory";
  return "";
}

// A path of the command line as seen from the current directory, which -C may have moved. A path
// from a root (/dir; on Windows also C:\dir, \dir and \\server\share) is taken as it is.
std::string from_current(const HostOptions& options, const std::string& path) {
  if (path.empty() || options.current_directory == ".") return path;
  const std::filesystem::path p = std::filesystem::u8path(path);
  if (p.has_root_directory() || p.has_root_name()) return path;
  return options.current_directory + "/" + path;
}

// Where a pattern's directory part ends: its last `/`, and on Windows also its last `\`, the
// separator Windows users type. Null: the pattern has no directory part.
const char* last_separator(const char* word) {
  const char* slash = strrchr(word, '/');
#ifdef _WIN32
  const char* backslash = strrchr(word, '\\');
  if (slash == nullptr || (backslash != nullptr && backslash > slash)) slash = backslash;
#endif
  return slash;
}

bool same_directory(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b), error);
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
  std::string directory = from_current(options, value + 2);
  std::string& slot = options.drive_directories[letter - 'A'];
  if (!slot.empty()) {
    err += std::string("tally: drive ") + letter + ": is given twice\n";
    return false;
  }
  const std::string problem = directory_problem(directory);
  if (!problem.empty()) {
    err += "tally: --drive " + std::string(1, letter) + "=" + directory + ": " + problem + "\n";
    return false;
  }
  slot = directory;
  return true;
}

// Parses a PATTERN with a directory part: the part up to the last separator becomes the first
// free drive letter, the rest is the pattern on that drive.
bool parse_directory_pattern(const char* word, HostOptions& options, std::string& err) {
  const char* slash = last_separator(word);
  std::string directory(word, static_cast<size_t>(slash - word));
  if (directory.empty()) directory = "/";
  directory = from_current(options, directory);
  const std::string problem = directory_problem(directory);
  if (!problem.empty()) {
    err += "tally: " + directory + ": " + problem + "\n";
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
  // The working directory named as a directory (./*.*) is the current drive: a list-making run
  // then knows the TALYLIST.CRC there for the list it replaces.
  if (same_directory(directory, options.current_directory)) return true;
  options.drive_directories[free_letter] = directory;
  spec.drive = static_cast<DriveNumber>(free_letter + 1);
  return true;
}

}  // namespace

HostOptions::HostOptions() {
  parse_file_spec(nullptr, command_line.first);
  parse_file_spec(nullptr, command_line.second);
}

namespace {

// The host options. A word before PATTERN that starts with `-` is always an option: a DOS pattern
// starting with `-` could only match files a list-making run passes over. Each option has a long
// spelling (`--name`, and `--name=VALUE` when it takes a value) and may have a one-letter one
// (`-x`, and `-x VALUE` or `-xVALUE` when it takes a value). One-letter options run together in
// one word as getopt takes them: `-rq`, `-qC DIR`, `-qCDIR`.
enum class HostOption {
  kHelp, kVersion, kDrive, kLineFeeds, kDirectory, kTree, kQuiet, kUnlisted, kJson,
  kArchives };

struct OptionSpelling {
  HostOption option;
  const char* long_name;  // without the two dashes
  char short_name;        // 0: none
  const char* value;       // what its value is, as the usage names it; null: it takes none
};

constexpr OptionSpelling kOptionSpellings[] = {
    {HostOption::kHelp, "help", 'h', nullptr},
    {HostOption::kVersion, "version", 'V', nullptr},
    {HostOption::kDrive, "drive", 0, "X=DIR"},
    {HostOption::kLineFeeds, "lf", 0, nullptr},
    {HostOption::kDirectory, "directory", 'C', "DIR"},
    {HostOption::kTree, "tree", 'r', nullptr},
    {HostOption::kQuiet, "quiet", 'q', nullptr},
    {HostOption::kUnlisted, "unlisted", 0, nullptr},
    {HostOption::kJson, "json", 0, nullptr},
    {HostOption::kArchives, "archives", 0, nullptr},
};

// One option given, with its value (null when it takes none).
struct OptionUse {
  const OptionSpelling* spelling;
  const char* value;
};

void unknown_option(const std::string& option, std::string& err) {
  err += "tally: unknown option '" + option + "' (tally --help shows the usage)\n";
}

// Reads the options word argv[i] (which starts with '-') holds into `uses`, in order. An option
// that takes a value and has none in the word takes the next word, and `i` moves past it. False
// with the message in `err` when the word holds an unknown option or a value is missing; the
// options read before the fault are in `uses`.
bool read_option_word(int argc, const char* const* argv, int& i, std::vector<OptionUse>& uses,
                      std::string& err) {
  const char* word = argv[i];
  const OptionSpelling* spelling = nullptr;
  const char* value = nullptr;
  if (word[1] == '-') {
    const char* name = word + 2;
    const char* equals = strchr(name, '=');
    const size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : strlen(name);
    for (const OptionSpelling& o : kOptionSpellings) {
      if (strlen(o.long_name) == length && strncmp(o.long_name, name, length) == 0) spelling = &o;
    }
    if (spelling == nullptr || (equals != nullptr && spelling->value == nullptr)) {
      unknown_option(word, err);
      return false;
    }
    if (equals != nullptr) value = equals + 1;
  } else {
    if (word[1] == '\0') {
      unknown_option(word, err);
      return false;
    }
    for (const char* letter = word + 1; *letter != '\0'; ++letter) {
      spelling = nullptr;
      for (const OptionSpelling& o : kOptionSpellings) {
        if (o.short_name != 0 && o.short_name == *letter) spelling = &o;
      }
      if (spelling == nullptr) {
        unknown_option(letter == word + 1 ? std::string(word) : std::string("-") + *letter, err);
        return false;
      }
      if (spelling->value != nullptr) {
        if (letter[1] != '\0') value = letter + 1;
        break;
      }
      uses.push_back({spelling, nullptr});
      spelling = nullptr;
    }
    if (spelling == nullptr) return true;
  }
  if (spelling->value != nullptr && value == nullptr) {
    if (i + 1 == argc) {
      err += std::string("tally: ") +
             (word[1] == '-' ? std::string(word) : std::string("-") + spelling->short_name) +
             " wants " + spelling->value + "\n";
      return false;
    }
    value = argv[++i];
  }
  uses.push_back({spelling, value});
  return true;
}

// -C DIR and --directory=DIR, in the order given, each from where the one before it led. They
// are read before the other options, so that every other path is taken from the last of them.
// Errors of the other options are left to the main pass.
bool read_directory_options(int argc, const char* const* argv, HostOptions& options,
                            std::string& err) {
  for (int i = 1; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; ++i) {
    std::vector<OptionUse> uses;
    std::string ignored;
    const bool whole = read_option_word(argc, argv, i, uses, ignored);
    for (const OptionUse& use : uses) {
      if (use.spelling->option != HostOption::kDirectory) continue;
      if (!options.container.empty()) {
        err += std::string("tally: -C ") + use.value +
               ": no -C after one into a disk image or archive\n";
        return false;
      }
      const std::string directory = from_current(options, use.value);
      const std::string problem = directory_problem(directory);
      if (!problem.empty() && !directory.empty() &&
          split_container_path(directory, options.container, options.current_directory)) {
        continue;  // a disk image or an archive, or a directory inside one
      }
      if (!problem.empty()) {
        err += std::string("tally: -C ") + use.value + ": " + problem + "\n";
        return false;
      }
      options.current_directory = directory;
    }
    if (!whole) return true;
  }
  return true;
}

// True when `word` names an existing host file that is not a directory.
bool names_a_file(const std::string& word) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(std::filesystem::u8path(word), error);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

bool word_has_wildcard(const char* word) { return strpbrk(word, "*?") != nullptr; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A pattern without a wildcard that names an existing directory entry must be that entry's name
// as the DOS parse reads it: 'features-time64.h' would be read as FEATURES.H and 'a.b.c' as A.B,
// and the run would show the CRC of another file, or none, as if it were the one asked for. False
// with the reason in `err` for such a name.
bool names_what_the_parse_makes(const HostOptions& options, const char* pattern, std::string& err) {
  if (pattern == nullptr || word_has_wildcard(pattern)) return true;
  // A drive names the program's drive, not one of the host.
  if (upper(pattern[0]) >= 'A' && upper(pattern[0]) <= 'Z' && pattern[1] == ':') return true;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(
      std::filesystem::u8path(from_current(options, pattern)), error);
  if (error || !std::filesystem::exists(status)) return true;
  const char* slash = last_separator(pattern);
  const std::string name = slash != nullptr ? slash + 1 : pattern;
  FileSpec spec;
  parse_file_spec(name.c_str(), spec);
  const std::string read_as = field_to_host_name(spec.name);
  std::string upper_name = name;
  for (char& c : upper_name) c = upper(c);
  if (spec.drive == 0 && read_as == upper_name) return true;
  err += "tally: '" + name + "' is not a DOS 8.3 name: it would be read as " +
         (read_as.empty() ? std::string("no name") : read_as) +
         ", another name. Only 8.3 names (up to 8 characters, a dot and up to 3) can be "
         "listed and checked\n";
  return false;
}

}  // namespace

bool parse_host_arguments(int argc, const char* const* argv, const char* title,
                          HostOptions& options, int& status, std::string& out, std::string& err) {
  status = kUsageStatus;
  if (!read_directory_options(argc, argv, options, err)) return false;
  int i = 1;
  bool options_ended = false;  // "--" was given: every word after it is PATTERN or MODE
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      options_ended = true;
      break;
    }
    std::vector<OptionUse> uses;
    const bool whole = read_option_word(argc, argv, i, uses, err);
    // In order, as getopt hands them over: -hx shows the usage before x is looked at.
    for (const OptionUse& use : uses) {
      switch (use.spelling->option) {
        case HostOption::kHelp:
          err.clear();
          out += kUsage;
          status = 0;
          return false;
        case HostOption::kVersion:
          err.clear();
          out += title;
          out += '\n';
          status = 0;
          return false;
        case HostOption::kDrive:
          if (!options.container.empty()) {
            err += "tally: --drive cannot be used inside a disk image or archive\n";
            return false;
          }
          if (!add_drive(use.value, options, err)) return false;
          break;
        case HostOption::kLineFeeds:
          options.lf_line_ends = true;
          break;
        case HostOption::kDirectory:
          break;  // read before the other options
        case HostOption::kTree:
          options.tree = true;
          break;
        case HostOption::kQuiet:
          options.quiet = true;
          break;
        case HostOption::kUnlisted:
          options.unlisted = true;
          break;
        case HostOption::kJson:
          options.json = true;
          break;
        case HostOption::kArchives:
          options.archives = true;
          break;
      }
    }
    if (!whole) return false;
  }

  // A word after PATTERN is MODE, of which the program takes the first character; one starting
  // with '-' (`tally '*.*' -C DIR`) was meant as an option, and would quietly make no list.
  for (int w = i + 1; w < argc && !options_ended; ++w) {
    if (argv[w][0] != '-') continue;
    err += std::string("tally: '") + argv[w] +
           "' comes after the pattern, where only the mode word goes: options come first, as "
           "in: tally -q " TALLY_QUOTED_PATTERN " F\n";
    return false;
  }
  int words = argc - i;
  if (words > 2) {
    err +=
        "tally: too many arguments; quote the pattern so that the shell does not expand it, as "
        "in: tally " TALLY_QUOTED_PATTERN " F\n";
    return false;
  }
  const char* pattern = words >= 1 ? argv[i] : nullptr;
  const char* mode = words >= 2 ? argv[i + 1] : nullptr;
  // `tally *.txt` in a directory of a.txt and final.txt reaches us as `tally a.txt final.txt`,
  // which would write a list of a.txt alone over the old one. Two words that both name files,
  // the first without a wildcard, are taken for such an expansion.
  // The shell expands patterns in the host's working directory, not inside an image or archive.
  const auto shell_path = [&options](const char* word) {
    return options.container.empty() ? from_current(options, word) : std::string(word);
  };
  if (mode != nullptr && !word_has_wildcard(pattern) && names_a_file(shell_path(pattern)) &&
      names_a_file(shell_path(mode))) {
    err += std::string("tally: '") + pattern + "' and '" + mode +
           "' are both files: the shell may have expanded a pattern; quote the pattern so that "
           "the shell does not expand it, as in: tally " TALLY_QUOTED_PATTERN
           " F (to list one file, give a mode word that names no file, such as FILE)\n";
    return false;
  }
  if (pattern != nullptr && last_separator(pattern) != nullptr && !options.container.empty()) {
    err += std::string("tally: '") + pattern + "': inside a disk image or archive, give its " +
           "directory with -C, as in -C " + options.container + "/DIR\n";
    return false;
  }
  if (pattern != nullptr && last_separator(pattern) != nullptr) {
    if (!parse_directory_pattern(pattern, options, err)) return false;
  } else {
    parse_file_spec(pattern, options.command_line.first);
  }
  parse_file_spec(mode, options.command_line.second);
  const FileSpec& first = options.command_line.first;
  if (options.tree && first.name.chars[0] != ' ' &&
      (last_separator(pattern) != nullptr || first.drive != 0)) {
    err += std::string("tally: with -r the pattern is a name, without a directory or drive, not '") +
           pattern + "'\n";
    return false;
  }
  // A drive alone starts a check, which takes no drive; in a tree it would be dropped without a
  // word, when what was meant is a check of that drive's directory.
  if (options.tree && first.name.chars[0] == ' ' && first.drive != 0) {
    err += std::string("tally: with -r a check runs in the current directory and those below it, "
                       "and takes no drive ('") +
           pattern + "'); to check another directory, give -C DIR\n";
    return false;
  }
  if (options.archives && !options.tree) {
    err += "tally: --archives goes with -r: it walks the disk images and archives of a tree\n";
    return false;
  }
  // Nothing is written into a disk image or an archive: a walk that makes lists would have to
  // leave its containers without one, so it is refused before anything is done.
  if (options.archives && first.name.chars[0] != ' ' &&
      options.command_line.second.name.chars[0] == 'F') {
    err += "tally: --archives with F: a disk image or archive is only read, and no list can be "
           "made in it; make the lists without --archives\n";
    return false;
  }
  if (!names_what_the_parse_makes(options, pattern, err)) return false;
  options.closing_hint = run_hint(options, pattern);
  status = 0;
  return true;
}

bool parse_host_arguments(int argc, char** argv, const char* title, HostOptions& options,
                          int& status) {
  std::string out;
  std::string err;
  bool run = parse_host_arguments(argc, argv, title, options, status, out, err);
  // The usage or the title is the output asked for: one that cannot be written (a full disk, a
  // closed pipe) is a failure like that of any run's output.
  if (!out.empty() && (fputs(out.c_str(), stdout) == EOF || fflush(stdout) == EOF)) {
    const int error = errno;
    err += std::string("tally: standard output: ") + strerror(error) + "\n";
    if (status == 0) status = 1;
  }
  fputs(err.c_str(), stderr);
  return run;
}

}  // namespace tally
