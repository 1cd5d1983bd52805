// The built program across directory trees (-r), in another directory (-C), with --unlisted and
// with -q: console text, lists left on disk, statuses, and breaks in the middle of a walk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "platform/host/host_frame.h"
#include "sim_platform.h"

namespace tally {
namespace {

struct Outcome {
  int status;
  std::string out;  // standard output after the sign-on lines
  std::string err;
  bool signed_on;   // standard output started with the sign-on, once
};

// Runs the built program in `dir`. `as_nobody`: as an unprivileged user, where the test runs as
// root. `during`: called with the program's process id once its output holds `wait_for`.
Outcome run_tally(const std::string& dir, const std::vector<std::string>& args,
                  bool as_nobody = false, const std::string& wait_for = "",
                  const std::function<void(pid_t)>& during = nullptr) {
  RunHooks hooks;
  hooks.null_input = true;
  hooks.in_child = [as_nobody] {
    setpgid(0, 0);  // a process group of its own, as a shell gives a command
    if (as_nobody && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  };
  bool called = during == nullptr;
  hooks.on_output = [&](pid_t pid, const std::string& so_far) {
    if (!called && so_far.find(wait_for) != std::string::npos) {
      called = true;
      during(pid);
    }
  };
  Ran ran = run_program(dir, args, hooks);
  const std::string& o = ran.out;
  const std::string sign_on = sign_on_text();
  bool signed_on = o.compare(0, sign_on.size(), sign_on) == 0 &&
                   o.find(sign_on, sign_on.size()) == std::string::npos;
  return {ran.status, signed_on ? o.substr(sign_on.size()) : o, ran.err, signed_on};
}

const char kFound[] = "Searching for \"TALYLIST\" file    \tChecking with file: TALYLIST.CRC\r\n\r\n";

std::string match(const std::string& display_name, const std::string& bytes) {
  return display_name + " - " + shown_crc(bytes) + " *Match*\r\n";
}

std::string total(const std::string& counts, const char* passed_over = "without a list - 0") {
  return "\r\n\r\nTOTAL: " + counts + "\r\nDirectories passed over " + passed_over;
}

std::string counts(int dirs, int matched, int mismatched, int failed, int not_found) {
  return std::to_string(dirs) + " directories\r\nQuantity of file CRC that matched - " +
         std::to_string(matched) + "\r\nQuantity of file CRC that did not match - " +
         std::to_string(mismatched) + "\r\nQuantity of lines failed parse test - " +
         std::to_string(failed) + "\r\nQuantity of file(s) not found - " + std::to_string(not_found);
}

// An archive: files at the top, two levels below, a directory with nothing to list, a hidden
// directory and a symbolic link to a directory, neither of which the walk enters.
class Tree : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    for (const char* d : {"b", "a", "a/deep", "empty", ".hidden"}) {
      std::filesystem::create_directory(dir / d);
    }
    dir.write("top.txt", "top");
    dir.write("a/one.txt", "one");
    dir.write("a/deep/two.txt", "two");
    dir.write("a/deep/three.dat", "three");
    dir.write("b/four.txt", "four");
    dir.write(".hidden/five.txt", "five");
    std::filesystem::create_directory_symlink("a", dir / "link");
  }
  // A list in every directory with a file to list, and nowhere else.
  void make_lists() {
    Outcome r = run_tally(dir.path(), {"-r", "*.*", "F"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string clean_check() const {
    return "==> .\r\n" + std::string(kFound) + match("TOP     .TXT", "top") +
           "\r\nDONE\r\nQuantity of file CRC that matched - 1\r\n\r\n"
           "==> a\r\n" + kFound + match("ONE     .TXT", "one") +
           "\r\nDONE\r\nQuantity of file CRC that matched - 1\r\n\r\n"
           "==> a/deep\r\n" + kFound + match("THREE   .DAT", "three") + match("TWO     .TXT", "two") +
           "\r\nDONE\r\nQuantity of file CRC that matched - 2\r\n\r\n"
           "==> b\r\n" + kFound + match("FOUR    .TXT", "four") +
           "\r\nDONE\r\nQuantity of file CRC that matched - 1" +
           total(counts(4, 5, 0, 0, 0), "without a list - 1");
  }
};

TEST_F(Tree, MakeThenCheckClean) {
  Outcome made = run_tally(dir.path(), {"--tree", "*.*", "F"});
  EXPECT_TRUE(made.signed_on) << made.out;
  auto entry = [](const std::string& name, const std::string& bytes) {
    return "\r\n--> FILE:  " + name + "\t\tCRC = " + shown_crc(bytes);
  };
  EXPECT_EQ(made.out,
            "==> .\r\n" + entry("TOP     .TXT", "top") + "\r\n\r\nDONE\r\n\r\n"
            "==> a\r\n" + entry("ONE     .TXT", "one") + "\r\n\r\nDONE\r\n\r\n"
            "==> a/deep\r\n" + entry("THREE   .DAT", "three") + entry("TWO     .TXT", "two") +
            "\r\n\r\nDONE\r\n\r\n"
            "==> b\r\n" + entry("FOUR    .TXT", "four") + "\r\n\r\nDONE" +
            total(counts(4, 0, 0, 0, 0), "without a file to list - 1"));
  EXPECT_EQ(made.status, 0);
  // Each list is what a single run there writes.
  EXPECT_EQ(dir.read("a/deep/TALYLIST.CRC"),
            entry("THREE   .DAT", "three") + entry("TWO     .TXT", "two") + "\r\n\x1A");
  EXPECT_FALSE(dir.exists("empty/TALYLIST.CRC"));
  EXPECT_FALSE(dir.exists(".hidden/TALYLIST.CRC"));

  Outcome checked = run_tally(dir.path(), {"-r"});
  EXPECT_TRUE(checked.signed_on) << checked.out;
  EXPECT_EQ(checked.out, clean_check());
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");
}

TEST_F(Tree, ProblemsShowUnderTheirDirectoryAndInTheStatus) {
  make_lists();
  struct Case {
    const char* name;
    std::function<void(TempDir&)> change;
    std::string header_then;  // the directory's header, then this line
    std::string total_counts;
    int status;
  };
  const Case cases[] = {
      {"mismatch deep down", [](TempDir& d) { d.write("a/deep/two.txt", "TWO"); },
       "==> a/deep\r\n" + std::string(kFound) + match("THREE   .DAT", "three") + "TWO     .TXT - " +
           shown_crc("TWO") + " <-- is, was --> " + shown_crc("two") + "\r\n",
       counts(4, 4, 1, 0, 0), 1},
      {"missing file", [](TempDir& d) { std::filesystem::remove(d / "b/four.txt"); },
       "==> b\r\n" + std::string(kFound) + "FOUR    .TXT -  File not found\r\n",
       counts(4, 4, 0, 0, 1), 1},
      {"unreadable line", [](TempDir& d) { d.write("a/TALYLIST.CRC", "junk\r\n\x1A"); },
       "==> a\r\n" + std::string(kFound) + "junk\r\n", counts(4, 4, 0, 1, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    std::filesystem::copy(dir.path(), copy.path(), std::filesystem::copy_options::recursive |
                                                      std::filesystem::copy_options::copy_symlinks);
    c.change(copy);
    Outcome r = run_tally(copy.path(), {"-r"});
    EXPECT_NE(r.out.find(c.header_then), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(total(c.total_counts, "without a list - 1")), std::string::npos) << r.out;
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(Tree, NothingFoundEndsWithStatusTwo) {
  Outcome check = run_tally(dir.path(), {"-r"});
  EXPECT_EQ(check.out, "TOTAL: " + counts(0, 0, 0, 0, 0) + "\r\nDirectories passed over without a list - 5");
  EXPECT_EQ(check.status, 2);
  Outcome make = run_tally(dir.path(), {"-r", "*.DOC", "F"});
  EXPECT_EQ(make.status, 2);
  EXPECT_NE(make.out.find("without a file to list - 5"), std::string::npos) << make.out;
  EXPECT_FALSE(dir.exists("TALYLIST.CRC"));
}

TEST_F(Tree, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
  make_lists();
  // The unprivileged run must be able to reach the tree.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  chmod((dir / "a").c_str(), 0);
  Outcome r = run_tally(dir.path(), {"-r"}, true);
  chmod((dir / "a").c_str(), 0755);
  EXPECT_NE(r.err.find("a: cannot read the directory: Permission denied"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("==> a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("==> b\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TOTAL: " + counts(2, 2, 0, 0, 0) +
                       "\r\nDirectories that could not be read - 1"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);
}

TEST_F(Tree, QuietShowsOnlyDirectoriesWithProblems) {
  make_lists();
  Outcome clean = run_tally(dir.path(), {"-r", "-q"});
  EXPECT_EQ(clean.out, "TOTAL: " + counts(4, 5, 0, 0, 0) + "\r\nDirectories passed over without a list - 1");
  EXPECT_EQ(clean.status, 0);

  dir.write("a/deep/two.txt", "TWO");
  Outcome r = run_tally(dir.path(), {"--quiet", "-r"});
  EXPECT_EQ(r.out, "==> a/deep\r\n" + std::string(kFound) + "TWO     .TXT - " + shown_crc("TWO") +
                       " <-- is, was --> " + shown_crc("two") + "\r\n" +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 1"
                       "\r\nQuantity of file CRC that did not match - 1" +
                       total(counts(4, 4, 1, 0, 0), "without a list - 1"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(Tree, UnlistedFilesAcrossATree) {
  make_lists();
  dir.write("a/deep/new.txt", "new");
  Outcome r = run_tally(dir.path(), {"-r", "--unlisted", "-q"});
  EXPECT_EQ(r.out, "==> a/deep\r\n" + std::string(kFound) + "NEW     .TXT - not in the list\r\n" +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 2"
                       "\r\nQuantity of file(s) not in the list - 1"
                       "\r\n\r\nTOTAL: 4 directories\r\nQuantity of file CRC that matched - 5"
                       "\r\nQuantity of file CRC that did not match - 0"
                       "\r\nQuantity of lines failed parse test - 0"
                       "\r\nQuantity of file(s) not in the list - 1"
                       "\r\nQuantity of file(s) not found - 0"
                       "\r\nDirectories passed over without a list - 1");
  EXPECT_EQ(r.status, 1);
}

// A break in the middle of a walk: the run under way ends through "++ABORTED++" and drops its
// temporary list, earlier directories keep theirs, later ones are not visited.
TEST_F(Tree, BreakEndsTheWholeWalk) {
  struct Case {
    const char* name;
    int signal_number;
    bool whole_group;  // a terminal's Ctrl-C reaches every process of the group
  };
  const Case cases[] = {
      {"Ctrl-C", SIGINT, true},
      {"SIGTERM to the walk", SIGTERM, false},
      {"SIGHUP to the walk", SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    std::filesystem::create_directory(tree / "a");
    std::filesystem::create_directory(tree / "b");
    std::filesystem::create_directory(tree / "c");
    tree.write("a/small.txt", "small");
    tree.write("c/late.txt", "late");
    tree.write("b/TALYLIST.CRC", "the old list");
    // A large sparse file keeps the run in b busy for seconds.
    tree.write("b/big.img", "");
    ASSERT_EQ(truncate((tree / "b/big.img").c_str(), 16LL << 30), 0);
    Outcome r = run_tally(tree.path(), {"-r", "*.*", "F"}, false, "==> b", [&c](pid_t pid) {
      usleep(50000);  // into the CRC of the large file
      kill(c.whole_group ? -pid : pid, c.signal_number);
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("==> b\r\n\r\n--> FILE:  BIG     .IMG\t\tCRC = \r\n\r\n++ABORTED++"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("++ABORTED++"), r.out.rfind("++ABORTED++")) << r.out;
    EXPECT_EQ(r.out.find("==> c"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n\r\nTOTAL: 2 directories"), std::string::npos) << r.out;
    EXPECT_EQ(tree.read("a/TALYLIST.CRC"),
              "\r\n--> FILE:  SMALL   .TXT\t\tCRC = " + shown_crc("small") + "\r\n\x1A");
    EXPECT_EQ(tree.read("b/TALYLIST.CRC"), "the old list");
    EXPECT_FALSE(tree.exists("b/TALYLIST.$$$"));
    EXPECT_FALSE(tree.exists("c/TALYLIST.CRC"));
  }
}

// A check walk starts the runs of the next directories ahead of time: a break shows none of them.
TEST_F(Tree, BreakInACheckWalkShowsNothingBeyondIt) {
  TempDir tree;
  for (const char* d : {"a", "b", "c", "d"}) std::filesystem::create_directory(tree / d);
  const std::string listed = "\r\n--> FILE:  LATE    .TXT\t\tCRC = " + shown_crc("late") + "\r\n\x1A";
  for (const char* d : {"a", "c", "d"}) {
    tree.write(std::string(d) + "/late.txt", "late");
    tree.write(std::string(d) + "/TALYLIST.CRC", listed);
  }
  tree.write("b/TALYLIST.CRC", "\r\n--> FILE:  BIG     .IMG\t\tCRC = 00 00\r\n\x1A");
  tree.write("b/big.img", "");
  ASSERT_EQ(truncate((tree / "b/big.img").c_str(), 16LL << 30), 0);
  Outcome r = run_tally(tree.path(), {"-r"}, false, "==> b", [](pid_t pid) {
    usleep(50000);
    kill(-pid, SIGINT);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "==> a\r\n" + std::string(kFound) + match("LATE    .TXT", "late") +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 1\r\n\r\n"
                       "==> b\r\n" + kFound + "BIG     .IMG - \r\n\r\n++ABORTED++"
                       "\r\nQuantity of file CRC that matched - 0\r\n\r\n"
                       "TOTAL: " + counts(2, 1, 0, 0, 0) + "\r\nDirectories passed over without a list - 1");
}

// -C: the run sees the named directory as its current one; other paths are taken from there.
TEST(DirectoryOption, RunsAsIfStartedThere) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub/other");
  dir.write("sub/a.txt", "a");
  dir.write("sub/other/b.txt", "b");
  const std::string entry_a = "\r\n--> FILE:  A       .TXT\t\tCRC = " + shown_crc("a");
  Outcome made = run_tally(dir.path(), {"-C", "sub", "*.*", "F"});
  EXPECT_EQ(made.out, entry_a + "\r\n\r\nDONE");
  EXPECT_EQ(dir.read("sub/TALYLIST.CRC"), entry_a + "\r\n\x1A");
  EXPECT_FALSE(dir.exists("TALYLIST.CRC"));

  Outcome checked = run_tally(dir.path(), {"--directory=sub"});
  EXPECT_EQ(checked.out, kFound + match("A       .TXT", "a") + "\r\nDONE\r\nQuantity of file CRC that matched - 1");
  EXPECT_EQ(checked.status, 0);

  // A drive and a directory pattern are found from the new directory, as is a second -C.
  Outcome drive = run_tally(dir.path(), {"-C", "sub", "--drive", "B=other", "B:*.*"});
  EXPECT_EQ(drive.out, "\r\n--> FILE:  B       .TXT\t\tCRC = " + shown_crc("b") + "\r\nDONE");
  Outcome nested = run_tally(dir.path(), {"-C", "sub", "-C", "other", "*.*"});
  EXPECT_EQ(nested.out, "\r\n--> FILE:  B       .TXT\t\tCRC = " + shown_crc("b") + "\r\nDONE");

  Outcome tree = run_tally(dir.path(), {"-C", "sub", "-r", "*.TXT"});
  EXPECT_NE(tree.out.find("==> .\r\n" + entry_a), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("==> other\r\n"), std::string::npos) << tree.out;
  EXPECT_EQ(tree.status, 0);
}

// --unlisted and -q in a single run: where the unlisted files and their count go, which files
// never count, and statuses that keep their meaning.
TEST(SingleRunOptions, UnlistedAndQuiet) {
  TempDir dir;
  dir.write("a.txt", "a");
  dir.write("b.txt", "b");
  ASSERT_EQ(run_tally(dir.path(), {"*.TXT", "F"}).status, 0);
  // Never reported: the lists, what a list-making run passes over, hidden files. A file no list
  // can name is reported by its own name, and counted apart.
  for (const char* name : {"TALYFILE.OLD", "-CATALOG.1", "-note", "x.$$$", ".hidden", "long name.txt"}) {
    dir.write(name, "x");
  }
  dir.write("new.dat", "n");
  dir.write("zz", "z");
  const std::string unlisted = "NEW     .DAT - not in the list\r\nZZ      .    - not in the list\r\n"
                               "long name.txt - not an 8.3 name, cannot be listed\r\n";

  Outcome r = run_tally(dir.path(), {"--unlisted"});
  EXPECT_EQ(r.out, kFound + match("A       .TXT", "a") + match("B       .TXT", "b") + unlisted +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 2"
                       "\r\nQuantity of file(s) not in the list - 2"
                       "\r\nQuantity of file(s) no list can name - 1");
  EXPECT_EQ(r.status, 1);

  // With files not found their count stays the last line, and the status its last digit.
  std::filesystem::remove(dir / "a.txt");
  r = run_tally(dir.path(), {"--unlisted", "-q"});
  EXPECT_EQ(r.out, kFound + std::string("A       .TXT -  File not found\r\n") + unlisted +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 1"
                       "\r\nQuantity of file(s) not in the list - 2"
                       "\r\nQuantity of file(s) no list can name - 1"
                       "\r\nQuantity of file(s) not found - 1");
  EXPECT_EQ(r.status, '1');

  // Without --unlisted nothing changes; -q alone drops only the matches.
  r = run_tally(dir.path(), {"-q"});
  EXPECT_EQ(r.out, kFound + std::string("A       .TXT -  File not found\r\n") +
                       "\r\nDONE\r\nQuantity of file CRC that matched - 1"
                       "\r\nQuantity of file(s) not found - 1");
  EXPECT_EQ(r.status, '1');
}

}  // namespace
}  // namespace tally
