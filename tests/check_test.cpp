// The list check on the simulated platform: finding the list, cutting it into lines, parsing both
// layouts and verifying each listed file.
#include <gtest/gtest.h>

#include <string>

#include "sim_platform.h"

namespace tally {
namespace {

const std::string kStandardHeader =
    "Searching for \"TALYLIST\" file    \tChecking with file: TALYLIST.CRC\r\n\r\n";
const std::string kMatchA = "A       .TXT - 73 8E *Match*\r\n";
const std::string kGoodLineA = "--> FILE:  A       .TXT\t\tCRC = 73 8E";

// Runs a check of `list` (stored as `list_name`) over A.TXT ("abc") and EMPTY (no bytes).
struct CheckResult {
  int status;
  std::string body;  // the console after the sign-on
};
CheckResult check(const std::string& list, const std::string& list_name = "TALYLIST.CRC",
                  SimPlatform* with = nullptr) {
  SimPlatform local;
  SimPlatform& sim = with != nullptr ? *with : local;
  sim.put_file(0, "A.TXT", "abc");
  sim.put_file(0, "EMPTY", "");
  sim.put_file(0, list_name, list);
  int status = run_sim(sim);
  return {status, after_sign_on(sim.console)};
}

TEST(CheckRun, AListMadeByTheProgramChecksClean) {
  SimPlatform sim;
  sim.put_file(0, "A.TXT", "abc");
  sim.put_file(0, "B.DAT", std::string(70000, 'b'));
  sim.put_file(0, "EMPTY", "");
  ASSERT_EQ(run_sim(sim, "*.*", "F"), 0);
  sim.console.clear();
  EXPECT_EQ(run_sim(sim), 0);
  EXPECT_EQ(after_sign_on(sim.console),
            kStandardHeader + kMatchA + "B       .DAT - " + shown_crc(std::string(70000, 'b')) +
                " *Match*\r\n" + "EMPTY   .    - 00 00 *Match*\r\n" +
                "\r\nDONE\r\nQuantity of file CRC that matched - 3");

  // A changed file is a mismatch; a deleted one is not found.
  sim.put_file(0, "A.TXT", "abd");
  sim.drives[0].erase(sim.drives[0].begin() + 2);  // EMPTY
  sim.console.clear();
  EXPECT_EQ(run_sim(sim), '1');
  EXPECT_EQ(after_sign_on(sim.console),
            kStandardHeader + "A       .TXT - " + shown_crc("abd") + " <-- is, was --> 73 8E\r\n" +
                "B       .DAT - " + shown_crc(std::string(70000, 'b')) + " *Match*\r\n" +
                "EMPTY   .    -  File not found\r\n" +
                "\r\nDONE\r\nQuantity of file CRC that matched - 1"
                "\r\nQuantity of file CRC that did not match - 1"
                "\r\nQuantity of file(s) not found - 1");
}

TEST(CheckRun, MismatchesAloneExitWithOne) {
  CheckResult r = check("--> FILE:  A       .TXT\t\tCRC = 73 8F\r\n\x1A");
  EXPECT_EQ(r.body, kStandardHeader + "A       .TXT - 73 8E <-- is, was --> 73 8F\r\n" +
                        "\r\nDONE\r\nQuantity of file CRC that matched - 0"
                        "\r\nQuantity of file CRC that did not match - 1");
  EXPECT_EQ(r.status, 1);
}

// Each standard line after a good first entry: what it shows, and whether it counts as a parse
// failure.
TEST(CheckRun, StandardLines) {
  struct Case {
    const char* name;
    std::string line;
    std::string shown;
    bool parse_failure;
    int status = 1;
  };
  const Case cases[] = {
      {"lower-case hex", "--> FILE:  A       .TXT\t\tCRC = 73 8e", kMatchA, false, 0},
      {"trailing text ignored", kGoodLineA + " (checked)", kMatchA, false, 0},
      {"lower-case name", "--> FILE:  a       .txt\t\tCRC = 73 8E",
       "a       .txt - 73 8E *Match*\r\n", false, 0},
      {"extension of three spaces", "--> FILE:  EMPTY   .   \t\tCRC = 00 00",
       "EMPTY   .    - 00 00 *Match*\r\n", false, 0},
      {"two spaces between the bytes", "--> FILE:  A       .TXT\t\tCRC = 73  8E",
       "--> FILE:  A       .TXT\t\tCRC = 73  8E\r\n", true},
      {"dash between the bytes", "--> FILE:  A       .TXT\t\tCRC = 73-8E",
       "Not a space between CRC values--> FILE:  A       .TXT\t\tCRC = 73-8E\r\n", true},
      {"name starting with a space", "--> FILE:   A      .TXT\t\tCRC = 73 8E",
       "--> FILE:   A      .TXT\t\tCRC = 73 8E\r\n", true},
      {"TAB in the name", "--> FILE:  A\t      .TXT\t\tCRC = 73 8E",
       "--> FILE:  A\t      .TXT\t\tCRC = 73 8E\r\n", true},
      {"no dot", "--> FILE:  A        TXT\t\tCRC = 73 8E",
       "--> FILE:  A        TXT\t\tCRC = 73 8E\r\n", true},
      {"literal is case-sensitive", "--> file:  A       .TXT\t\tCRC = 73 8E",
       "--> file:  A       .TXT\t\tCRC = 73 8E\r\n", true},
      {"one TAB only", "--> FILE:  A       .TXT\tCRC = 73 8E",
       "--> FILE:  A       .TXT\tCRC = 73 8E\r\n", true},
      {"not hex", "--> FILE:  A       .TXT\t\tCRC = 7G 8E",
       "--> FILE:  A       .TXT\t\tCRC = 7G 8E\r\n", true},
      {"short pair", "--> FILE:  A       .TXT\t\tCRC = 73 8",
       "--> FILE:  A       .TXT\t\tCRC = 73 8\r\n", true},
      {"missing file", "--> FILE:  NONE    .TXT\t\tCRC = 73 8E",
       "NONE    .TXT -  File not found\r\n", false, '1'},
  };
  for (const Case& c : cases) {
    CheckResult r = check(kGoodLineA + "\r\n" + c.line + "\r\n\x1A");
    std::string expected = kStandardHeader + kMatchA + c.shown + "\r\nDONE";
    EXPECT_EQ(r.body.substr(0, expected.size()), expected) << c.name;
    bool counted = r.body.find("Quantity of lines failed parse test - 1") != std::string::npos;
    EXPECT_EQ(counted, c.parse_failure) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(CheckRun, ListedNameWithWildcardsChecksTheFirstMatch) {
  SimPlatform sim;
  sim.put_file(0, "A.TXT", "abc");
  sim.put_file(0, "B.TXT", "other");
  CheckResult r = check("--> FILE:  ?       .TXT\t\tCRC = 73 8E\r\n\x1A", "TALYLIST.CRC", &sim);
  EXPECT_EQ(r.body.substr(0, kStandardHeader.size() + 30),
            kStandardHeader + "?       .TXT - 73 8E *Match*\r\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CheckRun, AFileThatCannotBeOpenedIsShownUncountedAndFailsTheStatus) {
  SimPlatform sim;
  sim.faults.fail_open.insert("EMPTY");
  CheckResult r = check(kGoodLineA + "\r\n--> FILE:  EMPTY   .   \t\tCRC = 00 00\r\n\x1A", "TALYLIST.CRC",
                        &sim);
  EXPECT_EQ(r.body, kStandardHeader + kMatchA + "EMPTY   .    -  ++Open failed++\r\n" +
                        "\r\nDONE\r\nQuantity of file CRC that matched - 1");
  EXPECT_EQ(r.status, 1);
}

TEST(CheckRun, EveryListedFileMissingEndsWithoutSummary) {
  CheckResult r = check("--> FILE:  X       .TXT\t\tCRC = 73 8E\r\n--> FILE:  Y       .TXT\t\tCRC = 73 8E\r\n\x1A");
  EXPECT_EQ(r.body, kStandardHeader + "X       .TXT -  File not found\r\n" +
                        "Y       .TXT -  File not found\r\n" +
                        "*No CRC Files found*\r\n\r\n++ABORTED++");
  EXPECT_EQ(r.status, 2);
}

TEST(CheckRun, SomeMissingEndsWithTheDigitCodeOfTheirCount) {
  std::string list = kGoodLineA + "\r\n";
  for (int i = 0; i < 12; ++i) list += "--> FILE:  X" + std::string(1, 'A' + i) + "      .TXT\t\tCRC = 00 00\r\n";
  CheckResult r = check(list + "\x1A");
  EXPECT_EQ(r.body.substr(r.body.size() - 36), "\r\nQuantity of file(s) not found - 12");
  EXPECT_EQ(r.status, '2');
}

// How lines are cut: the end-of-text byte, CR and LF, the 80-character limit, and zero bytes at
// the end of a list without an end-of-text byte.
TEST(CheckRun, LineReading) {
  struct Case {
    const char* name;
    std::string list;
    std::string shown;  // after the first match
  };
  const std::string long_line = std::string(100, 'x');
  const Case cases[] = {
      {"end-of-text at a line start ends the list", kGoodLineA + "\r\n\x1A" + "junk\r\n", ""},
      {"end-of-text inside a line ends only the line", kGoodLineA + "\r\njunk\x1Amore\r\n\x1A",
       "junk\r\nmore\r\n"},
      {"top-bit end-of-text is a character", kGoodLineA + "\r\nab\x9A" "c\r\n\x1A", "ab\x1A" "c\r\n"},
      {"empty lines skipped", "\r\n\r\n\n\r" + kGoodLineA + "\r\n\r\n\r\n\x1A", ""},
      {"LF alone ends a line", kGoodLineA + "\njunk\n\x1A", "junk\r\n"},
      {"100 characters arrive as 80 and 20", kGoodLineA + "\r\n" + long_line + "\r\n\x1A",
       std::string(80, 'x') + "\r\n" + std::string(20, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    CheckResult r = check(c.list);
    std::string expected = kStandardHeader + kMatchA + c.shown + "\r\nDONE";
    EXPECT_EQ(r.body.substr(0, expected.size()), expected) << c.name;
  }
}

// The zero bytes that fill out the last record after the file's last byte are not lines: a list
// that lost only its end-of-text byte checks exactly as the whole list does, wherever its last
// record ends.
TEST(CheckRun, AListWithoutItsEndByteChecksLikeTheWholeList) {
  const std::string mismatch = "--> FILE:  EMPTY   .   \t\tCRC = 12 34";
  const std::string missing = "--> FILE:  GONE    .TXT\t\tCRC = 00 00";
  struct Case {
    const char* name;
    std::string text;  // the list without its end-of-text byte
  };
  const Case cases[] = {
      {"one entry, 38 bytes", "\r\n" + kGoodLineA + "\r\n"},
      {"entries past the first record", "\r\n" + kGoodLineA + "\r\n" + mismatch + "\r\n" +
                                            kGoodLineA + "\r\n" + missing + "\r\n"},
      {"ends one byte before a record boundary", kGoodLineA + "\r\n" + std::string(127 - 38, '\n')},
      {"ends on a record boundary", kGoodLineA + "\r\n" + std::string(128 - 38, '\n')},
      {"ends in a line without its line end", "\r\n" + kGoodLineA + "\r\n" + mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckResult whole = check(c.text + "\x1A");
    CheckResult cut = check(c.text);
    EXPECT_EQ(cut.body, whole.body);
    EXPECT_EQ(cut.status, whole.status);
    EXPECT_NE(whole.body.find("DONE"), std::string::npos) << whole.body;
    EXPECT_EQ(whole.body.find("parse test"), std::string::npos) << whole.body;
  }
  // Zero bytes inside the list are still characters of a line: the line shows up to them and
  // fails its parse.
  CheckResult inner = check(kGoodLineA + "\r\n" + std::string("ab\0\0cd", 6) + "\r\n" + kGoodLineA + "\r\n");
  EXPECT_EQ(inner.body, kStandardHeader + kMatchA + "ab\r\n" + kMatchA +
                            "\r\nDONE\r\nQuantity of file CRC that matched - 2"
                            "\r\nQuantity of lines failed parse test - 1");
  EXPECT_EQ(inner.status, 1);
}

// Lists made before a list-making run stopped listing the list it replaces name the list itself,
// with the CRC it had before it was replaced. That line is shown as not checked and counted in no
// tally, in either layout and under each list name.
TEST(CheckRun, AListNamingItselfIsNotChecked) {
  const std::string not_checked = " Not checked: it is the list in use\r\n";
  struct Case {
    const char* list_name;
    std::string list;
    std::string shown;  // from the first checked line on
  };
  const Case cases[] = {
      {"TALYLIST.CRC",
       kGoodLineA + "\r\n--> FILE:  TALYLIST.CRC\t\tCRC = 12 34\r\n\x1A",
       kMatchA + "TALYLIST.CRC - " + not_checked},
      {"TALYFILE.LST",
       "--> FILE:  TALYFILE.LST\t\tCRC = 12 34\r\n" + kGoodLineA + "\r\n\x1A",
       "TALYFILE.LST - " + not_checked + kMatchA},
      {"-CATALOG.TXT",
       "01.23  -CATALOG.TXT  1K  12 34\r\n01.24  A       .TXT  1K  73 8E\r\n\x1A",
       "-CATALOG.TXT - " + not_checked + kMatchA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list_name);
    CheckResult r = check(c.list, c.list_name);
    const std::string body = r.body.substr(r.body.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.shown + "\r\nDONE\r\nQuantity of file CRC that matched - 1");
    EXPECT_EQ(r.status, 0);
  }
  // A list naming nothing but itself compared nothing.
  CheckResult alone = check("--> FILE:  TALYLIST.CRC\t\tCRC = 12 34\r\n\x1A");
  EXPECT_EQ(alone.body, kStandardHeader + "TALYLIST.CRC - " + not_checked +
                            "*No CRC Files found*\r\n\r\n++ABORTED++");
}

const std::string kCatalogueHeader =
    "Searching for \"TALYLIST\" file    \tNot found\t\t\r\n"
    "Now searching for \"TALYFILE\" file\tNot found\t\t\r\n"
    "Now searching for \"-CATALOG\" file\tChecking with file: -CATALOG.TXT\r\n\r\n";

// Catalogue lines, each once before the first compared entry and once after it.
TEST(CheckRun, CatalogueLines) {
  struct Case {
    const char* name;
    std::string line;
    std::string shown;       // when it comes after a compared entry
    bool silent_before;      // dropped without a word when it comes first
  };
  const Case cases[] = {
      {"two digits", "01.23  A       .TXT  12K  73 8E", kMatchA, false},
      {"three digits, single blanks", "123.45 A       .TXT 1K 73 8e", kMatchA, false},
      {"TABs as blanks", "12.34\tA       .TXT\t\t9K\t73 8E", kMatchA, false},
      {"one digit", "1.23  A       .TXT  12K  73 8E", "1.23  A       .TXT  12K  73 8E\r\n", true},
      {"four digits", "1234.56  A       .TXT  1K  73 8E", "1234.56  A       .TXT  1K  73 8E\r\n", true},
      {"heading", "Catalogue of disk 7", "Catalogue of disk 7\r\n", true},
      {"size without K", "01.23  A       .TXT  12  73 8E", "01.23  A       .TXT  12  73 8E\r\n", false},
      {"size with lower-case k", "01.23  A       .TXT  12k  73 8E", "01.23  A       .TXT  12k  73 8E\r\n", false},
      {"dash in the pair", "01.23  A       .TXT  12K  73-8E",
       "Not a space between CRC values01.23  A       .TXT  12K  73-8E\r\n", false},
  };
  const std::string good = "01.23  A       .TXT  12K  73 8E";
  for (const Case& c : cases) {
    CheckResult after = check(good + "\r\n" + c.line + "\r\n\x1A", "-CATALOG.TXT");
    std::string expected = kCatalogueHeader + kMatchA + c.shown + "\r\nDONE";
    EXPECT_EQ(after.body.substr(0, expected.size()), expected) << c.name;

    CheckResult before = check(c.line + "\r\n" + good + "\r\n\x1A", "-CATALOG.TXT");
    std::string first = c.silent_before ? "" : c.shown;
    expected = kCatalogueHeader + first + kMatchA + "\r\nDONE";
    EXPECT_EQ(before.body.substr(0, expected.size()), expected) << c.name;
  }
}

TEST(CheckRun, WhichListIsUsed) {
  // TALYLIST.* wins over the others, with the standard layout, whatever its extension.
  SimPlatform both;
  both.put_file(0, "-CATALOG.TXT", "01.23  A       .TXT  12K  00 00\r\n");
  CheckResult r = check(kGoodLineA + "\r\n", "TALYLIST", &both);
  EXPECT_EQ(r.body.substr(0, 100),
            ("Searching for \"TALYLIST\" file    \tChecking with file: TALYLIST.   \r\n\r\n" + kMatchA)
                .substr(0, 100));

  // A list that is found but cannot be opened counts as not found; the next name is tried.
  SimPlatform locked;
  locked.faults.fail_open.insert("TALYLIST.CRC");
  locked.put_file(0, "TALYFILE.OLD", kGoodLineA + "\r\n\x1A");
  r = check("", "TALYLIST.CRC", &locked);
  EXPECT_EQ(r.body, "Searching for \"TALYLIST\" file    \tNot found\t\t\r\n"
                    "Now searching for \"TALYFILE\" file\tChecking with file: TALYFILE.OLD\r\n\r\n" +
                        kMatchA + "\r\nDONE\r\nQuantity of file CRC that matched - 1");

  // A temporary list left by an unfinished run is never the list, even where it comes first.
  SimPlatform temporary;
  temporary.put_file(0, "TALYLIST.$$$", "--> FILE:  A       .TXT\t\tCRC = 00 00\r\n\x1A");
  r = check(kGoodLineA + "\r\n\x1A", "TALYLIST.CRC", &temporary);
  EXPECT_EQ(r.body, kStandardHeader + kMatchA + "\r\nDONE\r\nQuantity of file CRC that matched - 1");
  SimPlatform only_temporary;
  only_temporary.put_file(0, "TALYLIST.$$$", kGoodLineA + "\r\n\x1A");
  EXPECT_EQ(run_sim(only_temporary), 2);
  const std::string not_found = "Searching for \"TALYLIST\" file    \tNot found\t\t\r\n";
  EXPECT_EQ(after_sign_on(only_temporary.console).substr(0, not_found.size()), not_found);

  // Only the list-making run's own temporary name is passed over: a TALYFILE or -CATALOG list
  // with the extension $$$ is a list like any other.
  for (const char* name : {"TALYFILE.$$$", "-CATALOG.$$$"}) {
    SimPlatform other;
    other.put_file(0, "A.TXT", "abc");
    other.put_file(0, name, name[0] == '-' ? "01.23  A       .TXT  1K  73 8E\r\n\x1A" : kGoodLineA + "\r\n\x1A");
    EXPECT_EQ(run_sim(other), 0) << name;
    EXPECT_NE(other.console.find(std::string("Checking with file: ") + name), std::string::npos)
        << name << ": " << other.console;
  }

  // Nothing found: three searches and the abort ending. A drive alone plays no part.
  SimPlatform none;
  none.put_file(2, "TALYLIST.CRC", kGoodLineA + "\r\n");
  none.put_file(0, "A.TXT", "abc");
  EXPECT_EQ(run_sim(none, "B:"), 2);
  EXPECT_EQ(after_sign_on(none.console),
            "Searching for \"TALYLIST\" file    \tNot found\t\t\r\n"
            "Now searching for \"TALYFILE\" file\tNot found\t\t\r\n"
            "Now searching for \"-CATALOG\" file\tNot found\t\t\r\n"
            "\r\n\r\n++ABORTED++");
  EXPECT_EQ(none.open_handles(), 0u);
}

}  // namespace
}  // namespace tally
