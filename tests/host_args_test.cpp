// The host command line: options, usage errors and their statuses, the pattern and mode words,
// and a pattern naming a host directory.
#include "platform/host/host_args.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace tally {
namespace {

// The title handed to the parser; the version cases expect exactly this text followed by a newline
// on standard output.
constexpr char kTitle[] = "TALLY test title";

// What one parse gives back: run says whether a check would go on; when it is false, status is the
// exit status and out and err hold the text meant for standard output and standard error.
struct ArgsResult {
  bool run;
  int status;
  std::string out;
  std::string err;
  HostOptions options;
};

// Builds argv with "tally" in front, so the words become argv[1] onward; the pointers point into
// the by-value copy words, so they are valid only for the call below.
ArgsResult parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"tally"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  ArgsResult r;
  r.run = parse_host_arguments(static_cast<int>(argv.size()), argv.data(), kTitle, r.options,
                               r.status, r.out, r.err);
  return r;
}

// Each test gets a fresh temporary directory for the files and directories its words name.
class HostArgs : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(HostArgs, WordsBecomeTheTwoFileSpecifications) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    DriveNumber first_drive;
    const char* first;
    DriveNumber second_drive;
    const char* second;
  };
  const Case cases[] = {
      {"no words", {}, 0, "           ", 0, "           "},
      {"pattern alone", {"*.txt"}, 0, "????????TXT", 0, "           "},
      {"pattern and mode", {"*.TXT", "f"}, 0, "????????TXT", 0, "F          "},
      {"drive alone", {"B:"}, 2, "           ", 0, "           "},
      {"mode after drive", {"a:x.c", "B:FOO"}, 1, "X       C  ", 2, "FOO        "},
      {"double dash ends the options", {"--", "--X"}, 0, "--X        ", 0, "           "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgsResult r = parse(c.words);
    EXPECT_TRUE(r.run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.options.command_line.first.drive, c.first_drive);
    EXPECT_EQ(field_text(r.options.command_line.first.name), c.first);
    EXPECT_EQ(r.options.command_line.second.drive, c.second_drive);
    EXPECT_EQ(field_text(r.options.command_line.second.name), c.second);
  }
}

// Every case here stops before a check: help and version with status 0, usage errors with 2.
TEST_F(HostArgs, EndingsAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int status;
    const char* out_has;  // "" = nothing on standard output
    const char* err_has;  // "" = nothing on standard error
  };
  // The path of a plain file, used where a directory is wanted so that "not a directory" is the
  // error.
  const std::string file = dir_ / "plain";
  dir_.write("plain", "x");
  dir_.write("a.txt", "a");
  dir_.write("final.txt", "f");
  // Run-together letters are taken in order and the first that ends parsing wins: "-hV" and "-hx"
  // both give help, while "-qx" reaches the unknown x. Two words that both name existing files are
  // taken as a pattern the shell expanded. The -C and --drive path errors carry the system's error
  // text after the failing path.
  const Case cases[] = {
      {"help", {"--help"}, 0, "usage: tally [-C DIR] [-r] [-q] [--unlisted] [--lf] [--json] [--drive X=DIR]...", ""},
      {"help names the manual page", {"--help"}, 0, "man tally\n", ""},
      {"help says what is seen and how it is checked", {"--help"}, 0,
       "Only files with DOS 8.3 names are seen, and the check is a 16-bit CRC: what\nit catches and "
       "misses is in docs/CHECK.md", ""},
      {"help gives the not-found statuses", {"--help"}, 0, "\n  48-57  listed files", ""},
      {"version", {"--version"}, 0, "TALLY test title\n", ""},
      {"help tells of --archives", {"--help"}, 0, "\n--archives      with -r, also walk every", ""},
      {"--archives without -r", {"--archives"}, 2, "", "--archives goes with -r"},
      {"--archives with a make walk: nothing is written into a container",
       {"-r", "--archives", "*.*", "F"}, 2, "", "--archives with F: a disk image or archive is only read"},
      {"help after a drive", {"--drive", "B=" + dir_.path(), "--help"}, 0, "usage:", ""},
      {"unknown option", {"--verbose"}, 2, "", "unknown option '--verbose'"},
      {"short help", {"-h"}, 0, "usage: tally", ""},
      {"short version", {"-V", "*.*"}, 0, "TALLY test title\n", ""},
      {"unknown short option", {"-v"}, 2, "", "unknown option '-v' (tally --help"},
      {"any first word with a dash is an option", {"-x", "a", "b"}, 2, "", "unknown option '-x'"},
      {"a lone dash", {"-"}, 2, "", "unknown option '-'"},
      {"one-letter options run together: the first ends it", {"-hV"}, 0, "usage: tally", ""},
      {"an unknown letter among others", {"-qx"}, 2, "", "unknown option '-x'"},
      {"help before an unknown letter, as getopt takes them", {"-hx"}, 0, "usage: tally", ""},
      {"a value-taking letter at the end without its value", {"-qC"}, 2, "", "-C wants DIR"},
      {"value for an option without one", {"--help=yes"}, 2, "", "unknown option '--help=yes'"},
      {"prefix of a long option", {"--he"}, 2, "", "unknown option '--he'"},
      {"expanded pattern of two files", {dir_ / "a.txt", dir_ / "final.txt"}, 2, "",
       "are both files: the shell may have expanded a pattern; quote the pattern"},
      {"expanded pattern after an option", {"--lf", dir_ / "final.txt", dir_ / "a.txt"}, 2, "",
       "are both files"},
      {"drive without value", {"--drive"}, 2, "", "--drive wants X=DIR"},
      {"drive without equals", {"--drive", "B" + dir_.path()}, 2, "", "--drive wants X=DIR"},
      {"drive with a digit", {"--drive", "1=" + dir_.path()}, 2, "", "--drive wants X=DIR"},
      {"drive without directory", {"--drive", "B="}, 2, "", "--drive wants X=DIR"},
      {"drive not a directory", {"--drive", "B=" + file}, 2, "", "not a directory"},
      {"drive missing", {"--drive", "B=" + dir_ / "none"}, 2, "", "none: No such file or directory\n"},
      {"drive given twice", {"--drive=B=" + dir_.path(), "--drive", "b=/"}, 2, "", "given twice"},
      {"three words", {"A.TXT", "B.TXT", "F"}, 2, "", "tally '*.TXT' F"},
      {"expanded pattern after an option", {"--drive=C=/", "a", "b", "c"}, 2, "", "quote"},
      {"directory missing", {dir_ / "none/*.*"}, 2, "", "none: No such file or directory\n"},
      {"directory over the system's limit", {std::string(5000, 'd') + "/*.*"}, 2, "",
       ": File name too long\n"},
      {"directory that is a file", {file + "/*.*"}, 2, "", "plain: not a directory\n"},
      {"directory without pattern", {dir_.path() + "/"}, 2, "", "give a file pattern"},
      {"directory with extension only", {dir_.path() + "/.TXT"}, 2, "", "give a file pattern"},
      {"directory and drive", {dir_.path() + "/B:*.*"}, 2, "", "names no drive"},
  };
  // An empty expectation means that stream must be exactly empty; otherwise only the substring is
  // looked for, and the whole text is printed on failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgsResult r = parse(c.words);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.status, c.status);
    if (*c.out_has == '\0') {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (*c.err_has == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

// Two words run as they always did unless they look like an expansion: the first has a
// wildcard, or one of them names no file (or names a directory).
TEST_F(HostArgs, TwoWordsThatAreNotBothFilesRun) {
  // Each case misses one sign of an expansion: a wildcard in the first word, a second word naming
  // no file, a first name that differs in case from the file on disk, a directory, or an option
  // with one word.
  dir_.write("a.txt", "a");
  dir_.write("final.txt", "f");
  const std::vector<std::string> cases[] = {
      {dir_ / "*.txt", dir_ / "final.txt"},
      {dir_ / "a.txt", dir_ / "F"},
      {dir_ / "A.TXT", dir_ / "final.txt"},  // no file A.TXT on a file system with case
      {dir_ / "a.txt", dir_.path()},
      {"--lf", dir_ / "a.txt"},
  };
  for (const std::vector<std::string>& words : cases) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    ArgsResult r = parse(words);
    EXPECT_TRUE(r.run);
    EXPECT_EQ(r.err, "");
    // Only --lf sets lf_line_ends, so it is expected true just for the last case.
    EXPECT_EQ(r.options.lf_line_ends, words[0] == "--lf");
  }
}

TEST_F(HostArgs, DriveOptionMapsALetter) {
  // The lower-case "c" maps C, and drive_directories is indexed by letter minus 'A': C is index 2
  // and B, left unmapped, stays empty. "C:*.*" then gives drive number 3, one more than the index.
  // Without -C the current directory stays ".".
  ArgsResult r = parse({"--drive", "c=" + dir_.path(), "--drive=A=/", "C:*.*"});
  ASSERT_TRUE(r.run) << r.err;
  EXPECT_EQ(r.options.drive_directories[0], "/");
  EXPECT_EQ(r.options.drive_directories[1], "");
  EXPECT_EQ(r.options.drive_directories[2], dir_.path());
  EXPECT_EQ(r.options.command_line.first.drive, 3);
  EXPECT_EQ(r.options.current_directory, ".");
}

// A pattern with a directory part gets the lowest unmapped letter, mapped to that directory: with
// A and C taken it gets B (2). Only the last slash splits, so "/./a" keeps "/." in the directory
// and leaves the name "A".
TEST_F(HostArgs, PatternWithDirectoryGetsTheFirstFreeLetter) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    DriveNumber drive;
    std::string directory;
    const char* field;
  };
  const Case cases[] = {
      {"no drives mapped", {dir_.path() + "/*.txt", "F"}, 1, dir_.path(), "????????TXT"},
      {"after mapped letters",
       {"--drive", "A=/", "--drive", "C=/", dir_.path() + "/data.?"},
       2,
       dir_.path(),
       "DATA    ?  "},
      {"root directory", {"/x*"}, 1, "/", "X???????   "},
      {"last slash splits", {dir_.path() + "/./a"}, 1, dir_.path() + "/.", "A          "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgsResult r = parse(c.words);
    ASSERT_TRUE(r.run) << r.err;
    const FileSpec& first = r.options.command_line.first;
    EXPECT_EQ(first.drive, c.drive);
    EXPECT_EQ(field_text(first.name), c.field);
    // Drive numbers count from 1, so the mapped directory sits at drive minus one.
    EXPECT_EQ(r.options.drive_directories[first.drive - 1], c.directory);
  }
}

// A directory part that is the working directory, written as "./" or as its absolute path, maps no
// letter: the pattern stays on drive 0 and every mapping stays empty.
TEST_F(HostArgs, TheWorkingDirectoryNamedAsADirectoryIsTheCurrentDrive) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const std::string& word : {std::string("./*.txt"), std::string(cwd) + "/*.txt"}) {
    SCOPED_TRACE(word);
    ArgsResult r = parse({word, "F"});
    ASSERT_TRUE(r.run) << r.err;
    EXPECT_EQ(r.options.command_line.first.drive, 0);
    EXPECT_EQ(field_text(r.options.command_line.first.name), "????????TXT");
    for (const std::string& directory : r.options.drive_directories) EXPECT_EQ(directory, "");
  }
}

// All 26 letters are mapped with "/", so the directory part of the pattern can get none and the
// run ends with status 2.
TEST_F(HostArgs, NoLetterLeftForADirectory) {
  std::vector<std::string> words;
  for (char letter = 'A'; letter <= 'Z'; ++letter) words.push_back(std::string("--drive=") + letter + "=/");
  words.push_back(dir_.path() + "/*.*");
  ArgsResult r = parse(words);
  EXPECT_FALSE(r.run);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no drive letter is left"), std::string::npos) << r.err;
}

// Each -C is taken relative to the one before it, so dir, then "sub", then "inner" gives
// dir/sub/inner. The value for -C may follow in the next word or be run into the same word, even
// after other letters ("-qC" plus the path).
TEST_F(HostArgs, TreeOptions) {
  std::filesystem::create_directories(dir_ / "sub/inner");
  dir_.write("sub/file", "x");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool tree, quiet, unlisted;
    std::string current;  // the current directory the run gets
  };
  const Case cases[] = {
      {"none", {"*.*"}, false, false, false, "."},
      {"short forms", {"-r", "-q", "-C", dir_.path()}, true, true, false, dir_.path()},
      {"long forms", {"--tree", "--quiet", "--unlisted", "--directory=" + dir_.path()}, true, true, true,
       dir_.path()},
      {"-C from the one before", {"-C", dir_.path(), "--directory", "sub", "-C", "inner"}, false, false,
       false, dir_.path() + "/sub/inner"},
      {"-C after the other options", {"-q", "-C", dir_.path(), "B:"}, false, true, false, dir_.path()},
      {"letters run together", {"-rq"}, true, true, false, "."},
      {"letters and a value in the next word", {"-qrC", dir_.path()}, true, true, false, dir_.path()},
      {"letters and a value in the word", {"-qC" + dir_.path()}, false, true, false, dir_.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgsResult r = parse(c.words);
    ASSERT_TRUE(r.run) << r.err;
    EXPECT_EQ(r.options.tree, c.tree);
    EXPECT_EQ(r.options.quiet, c.quiet);
    EXPECT_EQ(r.options.unlisted, c.unlisted);
    EXPECT_EQ(r.options.current_directory, c.current);
  }

  // Paths given with --drive or before a pattern are taken from the directory of -C, wherever
  // -C stands among the options.
  ArgsResult r = parse({"--drive", "B=inner", "-C", dir_ / "sub", "inner/*.*"});
  ASSERT_TRUE(r.run) << r.err;
  EXPECT_EQ(r.options.drive_directories[1], dir_ / "sub/inner");
  // The pattern's directory "inner" takes A, the first letter still free once B is mapped, and
  // both resolve against the -C directory.
  EXPECT_EQ(r.options.drive_directories[0], dir_ / "sub/inner");

  struct Error {
    const char* name;
    std::vector<std::string> words;
    const char* err_has;
  };
  // Every error ends with status 2. When -C goes through a path that does not exist, the message
  // names the last part ("file"). An empty --directory= is reported as not a directory. With -r
  // the pattern must be a bare name, with no directory or drive.
  const Error errors[] = {
      {"-C without directory", {"-C"}, "-C wants DIR"},
      {"-C missing", {"-C", dir_ / "none"}, "none: No such file or directory\n"},
      {"-C through a file to nothing", {"-C", dir_ / "nothing/file"}, "file: No such file or directory\n"},
      {"-C over the system's limit", {"-C", std::string(5000, 'd')}, ": File name too long\n"},
      {"-C run together, over the system's limit", {"-qC" + std::string(5000, 'd')},
       ": File name too long\n"},
      {"-C empty", {"--directory="}, "not a directory"},
      {"tree pattern with a directory", {"-r", dir_.path() + "/*.*"}, "with -r the pattern is a name"},
      {"tree pattern with a drive", {"-r", "B:*.*"}, "with -r the pattern is a name"},
      {"tree with a drive alone", {"-r", "B:"}, "with -r a check runs in the current directory"},
      {"tree with a drive alone, run together", {"-qr", "b:"}, "takes no drive ('b:')"},
  };
  for (const Error& e : errors) {
    SCOPED_TRACE(e.name);
    ArgsResult bad = parse(e.words);
    EXPECT_FALSE(bad.run);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(e.err_has), std::string::npos) << bad.err;
  }
}

}  // namespace
}  // namespace tally
