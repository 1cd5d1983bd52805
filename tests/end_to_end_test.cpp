// The built program on real directories: console bytes, list bytes and exit statuses of both runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "run/run.h"
#include "sim_platform.h"

namespace tally {
namespace {

struct Outcome {
  int status;
  std::string all;  // standard output
  std::string out;  // standard output after the sign-on lines
  std::string err;
};

// Runs the built program in `dir` with `args`.
Outcome run_tally(const std::string& dir, const std::vector<std::string>& args) {
  RunHooks hooks;
  hooks.null_input = true;
  Ran ran = run_program(dir, args, hooks);
  return {ran.status, ran.out, after_sign_on(ran.out), ran.err};
}

std::string entry(const std::string& display_name, const std::string& bytes) {
  return "\r\n--> FILE:  " + display_name + "\t\tCRC = " + shown_crc(bytes);
}

TEST(EndToEnd, SignOnText) {
  TempDir dir;
  dir.write("A.TXT", "abc");
  Outcome r = run_tally(dir.path(), {"A.TXT"});
  EXPECT_EQ(r.all, std::string("\r\n") + kTitleLine + "\r\nCTL-S pauses, CTL-C aborts\r\n\r\n" +
                       entry("A       .TXT", "abc") + "\r\nDONE");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A small tree: host names in any case, names the program cannot see, names it passes over.
class EndToEndTree : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    dir.write("beta.txt", "abc");
    dir.write("Alpha.TXT", std::string(70000, 'a'));
    dir.write("empty", "");
    dir.write("-skip.txt", "x");
    dir.write("old.$$$", "y");
    dir.write(".hidden", "z");
    dir.write("long name.txt", "z");
    dir.write("toolongname.txt", "z");
  }
  std::string entries() const {
    return entry("ALPHA   .TXT", std::string(70000, 'a')) + entry("BETA    .TXT", "abc") +
           entry("EMPTY   .   ", "");
  }
};

TEST_F(EndToEndTree, MakeWithoutFShowsEntriesAndWritesNothing) {
  Outcome r = run_tally(dir.path(), {"*.*"});
  EXPECT_EQ(r.out, entries() + "\r\nDONE");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(dir.exists("TALYLIST.CRC"));
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
}

TEST_F(EndToEndTree, MakeWithFWritesExactlyWhatItShows) {
  Outcome r = run_tally(dir.path(), {"*.*", "f"});
  EXPECT_EQ(r.out, entries() + "\r\n\r\nDONE");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("TALYLIST.CRC"), entries() + "\r\n\x1A");
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));

  // A second run passes over the list it replaces, and the remade list checks clean.
  std::string first = dir.read("TALYLIST.CRC");
  r = run_tally(dir.path(), {"*.*", "F"});
  EXPECT_EQ(dir.read("TALYLIST.CRC"), first);
  EXPECT_EQ(r.status, 0);
  // Also where the pattern names the working directory as a directory.
  r = run_tally(dir.path(), {"./*.*", "F"});
  EXPECT_EQ(dir.read("TALYLIST.CRC"), first);
  r = run_tally(dir.path(), {});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string summary = "\r\nDONE\r\nQuantity of file CRC that matched - 3";
  EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
}

// A list made by an older version names itself: the check shows that line as not checked and
// counts it nowhere.
TEST_F(EndToEndTree, AnOldListNamingItselfIsNotCounted) {
  dir.write("TALYLIST.CRC", entry("BETA    .TXT", "abc") + "\r\n--> FILE:  TALYLIST.CRC\t\tCRC = 12 34\r\n\x1A");
  Outcome r = run_tally(dir.path(), {});
  EXPECT_EQ(r.out, "Searching for \"TALYLIST\" file    \tChecking with file: TALYLIST.CRC\r\n\r\n"
                   "BETA    .TXT - " + shown_crc("abc") + " *Match*\r\n"
                   "TALYLIST.CRC -  Not checked: it is the list in use\r\n"
                   "\r\nDONE\r\nQuantity of file CRC that matched - 1");
  EXPECT_EQ(r.status, 0);
}

TEST_F(EndToEndTree, PatternOnAMappedDriveListsIntoTheWorkingDirectory) {
  TempDir other;
  other.write("ON_B.DAT", "abc");
  Outcome r = run_tally(dir.path(), {"--drive", "B=" + other.path(), "B:*.*", "F"});
  EXPECT_EQ(r.out, entry("ON_B    .DAT", "abc") + "\r\n\r\nDONE");
  EXPECT_EQ(dir.read("TALYLIST.CRC"), entry("ON_B    .DAT", "abc") + "\r\n\x1A");
  EXPECT_FALSE(other.exists("TALYLIST.CRC"));
}

TEST_F(EndToEndTree, PatternMatchingNothingAborts) {
  dir.write("TALYLIST.CRC", "old list");
  Outcome r = run_tally(dir.path(), {"*.DOC", "F"});
  EXPECT_EQ(r.out, " ++File not found++\r\n\r\n++ABORTED++");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(dir.read("TALYLIST.CRC"), "old list");
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
}

// With F, a run that finds no file to list ends as a run that matches nothing, and the old list
// stays byte for byte: a directory of long names only, or of its old list only, and a pattern
// that matches only the temporary list the run makes itself.
TEST(EndToEnd, ARunThatListsNothingKeepsTheOldList) {
  const std::string kOld = "\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\x1A";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"long names only", {"features-time64.h", "Long File Name.txt"}, {"*.*", "F"}},
      {"the old list only", {}, {"*.*", "F"}},
      {"the temporary list's own name", {"A.TXT"}, {"TALYLIST.$$$", "F"}},
      {"names passed over only", {"-skip.txt", "old.$$$"}, {"*.*", "F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) dir.write(f, "x");
    dir.write("TALYLIST.CRC", kOld);
    Outcome r = run_tally(dir.path(), c.args);
    EXPECT_EQ(r.out, " ++File not found++\r\n\r\n++ABORTED++");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(dir.read("TALYLIST.CRC"), kOld);
    EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
  }
}

TEST_F(EndToEndTree, RoundTrip) {
  ASSERT_EQ(run_tally(dir.path(), {"*.*", "F"}).status, 0);
  const std::string header = "Searching for \"TALYLIST\" file    \tChecking with file: TALYLIST.CRC\r\n\r\n";
  Outcome r = run_tally(dir.path(), {});
  EXPECT_EQ(r.out, header + "ALPHA   .TXT - " + shown_crc(std::string(70000, 'a')) + " *Match*\r\n" +
                       "BETA    .TXT - " + shown_crc("abc") + " *Match*\r\n" +
                       "EMPTY   .    - 00 00 *Match*\r\n" +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 3");
  EXPECT_EQ(r.status, 0);

  dir.write("beta.txt", "abd");
  r = run_tally(dir.path(), {});
  EXPECT_NE(r.out.find("BETA    .TXT - " + shown_crc("abd") + " <-- is, was --> " + shown_crc("abc") +
                       "\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);

  ASSERT_EQ(unlink((dir.path() + "/empty").c_str()), 0);
  r = run_tally(dir.path(), {});
  EXPECT_NE(r.out.find("EMPTY   .    -  File not found\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 35), "\r\nQuantity of file(s) not found - 1");
  EXPECT_EQ(r.status, '1');
}

TEST_F(EndToEndTree, CatalogueList) {
  dir.write("-catalog.txt",
            "Disk 7 catalogue\r\n"
            "01.23  BETA    .TXT  12K  " + shown_crc("abc") + "\r\n"
            "01.24  EMPTY   .      1K  00 01\r\n\x1A");
  Outcome r = run_tally(dir.path(), {});
  EXPECT_EQ(r.out,
            "Searching for \"TALYLIST\" file    \tNot found\t\t\r\n"
            "Now searching for \"TALYFILE\" file\tNot found\t\t\r\n"
            "Now searching for \"-CATALOG\" file\tChecking with file: -CATALOG.TXT\r\n\r\n"
            "BETA    .TXT - " + shown_crc("abc") + " *Match*\r\n"
            "EMPTY   .    - 00 00 <-- is, was --> 00 01\r\n"
            "\r\nDONE\r\nQuantity of file CRC that matched - 1"
            "\r\nQuantity of file CRC that did not match - 1");
  EXPECT_EQ(r.status, 1);
}

TEST(EndToEnd, HostUsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0}, {{"--version"}, 0}, {{"--frobnicate"}, 2}, {{"A.TXT", "F", "B.TXT"}, 2},
      {{"--drive", "nonsense"}, 2}, {{"-h"}, 0}, {{"-V"}, 0}, {{"-v"}, 2}, {{"-x", "F"}, 2},
  };
  for (const Case& c : cases) {
    Outcome r = run_tally(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_FALSE((c.status == 0 ? r.all : r.err).empty()) << c.args[0];
    EXPECT_EQ(r.all.find("++ABORTED++"), std::string::npos) << c.args[0];
  }
}

// Where a user trips: the hints a run leaves on standard error, and the words refused before
// anything is written. Each case starts from its own directory with the files given (a name
// ending in '/' is a directory) and an old list when `old_list` is set, which must stay as it was.
TEST(EndToEnd, HintsAndRefusals) {
  const std::string kOld = "\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\x1A";
  const std::string kStarHint =
      "tally: '*' matches only names without an extension, as a DOS pattern does; '*.*' lists "
      "every file\n";
  const std::string kLong(300, 'd');
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool old_list;
    std::vector<std::string> args;
    std::string err;  // all of standard error
    int status;
    bool runs;        // false: refused, nothing on standard output
  };
  const Case cases[] = {
      {"'*' where every file has an extension", {"a.txt", "b.dat"}, false, {"*"}, kStarHint, 2, true},
      {"'*' with F", {"a.txt"}, true, {"*", "F"}, kStarHint, 2, true},
      {"a prefix and '*'", {"data1.txt", "other"}, false, {"DATA*"},
       "tally: 'DATA*' matches only names without an extension, as a DOS pattern does; 'DATA*.*' "
       "lists them with one too\n", 2, true},
      {"'*' that matches a name without an extension", {"Makefile", "a.txt"}, false, {"*"}, "", 0, true},
      {"'*' where no file has an extension either", {}, false, {"*"}, "", 2, true},
      {"'*.*' that matches nothing", {}, false, {"*.*"}, "", 2, true},
      {"a check without a list", {"a.txt"}, false, {},
       "tally: no list (TALYLIST.*, TALYFILE.* or -CATALOG.*) here to check with; tally '*.*' F "
       "makes one of the files here\n", 2, true},
      {"a check with a list", {"a.txt"}, true, {}, "", 2, true},
      {"a long name", {"features-time64.h", "FEATURES.H"}, false, {"features-time64.h"},
       "tally: 'features-time64.h' is not a DOS 8.3 name: it would be read as FEATURES.H, another "
       "name. Only 8.3 names (up to 8 characters, a dot and up to 3) can be listed and checked\n",
       2, false},
      {"a name with a second dot, with F", {"x.b.c", "X.B"}, true, {"x.b.c", "F"},
       "tally: 'x.b.c' is not a DOS 8.3 name: it would be read as X.B, another name. Only 8.3 "
       "names (up to 8 characters, a dot and up to 3) can be listed and checked\n", 2, false},
      {"a long directory name", {"some-long-dir/"}, false, {"some-long-dir"},
       "tally: 'some-long-dir' is not a DOS 8.3 name: it would be read as SOME-LON, another name. "
       "Only 8.3 names (up to 8 characters, a dot and up to 3) can be listed and checked\n",
       2, false},
      {"a long name in a directory", {"sub/", "sub/features-time64.h"}, false,
       {"sub/features-time64.h"},
       "tally: 'features-time64.h' is not a DOS 8.3 name: it would be read as FEATURES.H, another "
       "name. Only 8.3 names (up to 8 characters, a dot and up to 3) can be listed and checked\n",
       2, false},
      {"an 8.3 name in other case", {"Readme.txt"}, false, {"readme.TXT"}, "", 0, true},
      {"an option after the pattern", {"a.txt"}, true, {"*.*", "-C", "."},
       "tally: '-C' comes after the pattern, where only the mode word goes: options come first, "
       "as in: tally -q '*.TXT' F\n", 2, false},
      {"an option as the mode word", {"a.txt"}, true, {"*.*", "-F"},
       "tally: '-F' comes after the pattern, where only the mode word goes: options come first, "
       "as in: tally -q '*.TXT' F\n", 2, false},
      {"a mode word after --", {"a.txt"}, false, {"--", "A.TXT", "-F"}, "", 0, true},
      {"a drive with -r", {"a.txt"}, false, {"-r", "B:"},
       "tally: with -r a check runs in the current directory and those below it, and takes no "
       "drive ('B:'); to check another directory, give -C DIR\n", 2, false},
      {"-C with a path over the system's limit", {}, false, {"-C", kLong},
       "tally: -C " + kLong + ": File name too long\n", 2, false},
      {"-C with a missing directory", {}, false, {"-C", "none"},
       "tally: -C none: No such file or directory\n", 2, false},
      {"options run together", {"sub/", "sub/a.txt"}, false, {"-qC", "sub", "A.TXT"}, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        std::filesystem::create_directory(dir / f);
      } else {
        dir.write(f, "x");
      }
    }
    if (c.old_list) dir.write("TALYLIST.CRC", kOld);
    Outcome r = run_tally(dir.path(), c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.runs) {
      EXPECT_EQ(r.all, "");
    }
    if (c.old_list) {
      EXPECT_EQ(dir.read("TALYLIST.CRC"), kOld);
    }
    EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
  }
}

// --help and --version report output they could not write, as any run does: status 1 and the
// reason on standard error.
TEST(EndToEnd, UsageThatCannotBeWrittenFails) {
  TempDir dir;
  for (const char* option : {"--help", "--version", "-h", "-V"}) {
    SCOPED_TRACE(option);
    RunHooks hooks;
    hooks.in_child = [] {
      int full = open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, 1);
    };
    Ran ran = run_program(dir.path(), {option}, hooks);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "tally: standard output: No space left on device\n");
  }
}

// `tally *.txt F` unquoted reaches the program as two file names: it is refused before anything
// is written; the same words quoted, or a file and a mode word that is no file, still run.
TEST(EndToEnd, APatternTheShellExpandedWritesNoList) {
  TempDir dir;
  dir.write("a.txt", "abc");
  dir.write("final.txt", "final");
  dir.write("TALYLIST.CRC", "old list");
  Outcome r = run_tally(dir.path(), {"a.txt", "final.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.all, "");
  EXPECT_NE(r.err.find("quote the pattern"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("TALYLIST.CRC"), "old list");
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));

  r = run_tally(dir.path(), {"*.txt", "F"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("TALYLIST.CRC"), entry("A       .TXT", "abc") + entry("FINAL   .TXT", "final") + "\r\n\x1A");
  r = run_tally(dir.path(), {"A.TXT", "F"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("TALYLIST.CRC"), entry("A       .TXT", "abc") + "\r\n\x1A");
}

// --lf: the same console text with LF line ends and a final line end, and the same list bytes,
// for each kind of run and ending.
TEST_F(EndToEndTree, LineFeedOption) {
  const std::vector<std::string> runs[] = {{"*.*"}, {"*.*", "F"}, {}, {"*.DOC"}, {"B:"}};
  for (const std::vector<std::string>& words : runs) {
    SCOPED_TRACE(words.empty() ? "check" : words[0]);
    Outcome plain = run_tally(dir.path(), words);
    const std::string list = dir.read("TALYLIST.CRC");
    std::vector<std::string> with_lf{"--lf"};
    with_lf.insert(with_lf.end(), words.begin(), words.end());
    Outcome lf = run_tally(dir.path(), with_lf);
    std::string expected;
    for (char c : plain.all) {
      if (c != '\r') expected += c;
    }
    EXPECT_EQ(lf.all, expected + "\n");
    EXPECT_EQ(lf.status, plain.status);
    EXPECT_EQ(dir.read("TALYLIST.CRC"), list);
    EXPECT_NE(plain.all.find('\r'), std::string::npos);
    EXPECT_NE(plain.all.back(), '\n');  // without the option the output is as it always was
  }
}

}  // namespace
}  // namespace tally
