// The walk of a tree takes the care of a single run: --lf, a failed console write, the lists a
// single run would check, directories that cannot be entered, notes that say where, a directory
// swapped for a link while the walk runs, names that would forge a header, and -q with a line
// longer than the memory the program may take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "platform/host/host_walk.h"
#include "sim_platform.h"

namespace tally {
namespace {

namespace fs = std::filesystem;

// A run of the built program in `dir`, optionally as an unprivileged user where the test runs as
// root, with `in_child` run just before it starts.
Ran run_in(const std::string& dir, const std::vector<std::string>& args, bool as_nobody = false,
           const std::function<void()>& in_child = [] {}) {
  RunHooks hooks;
  hooks.null_input = true;
  hooks.in_child = [as_nobody, in_child] {
    if (as_nobody && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    in_child();
  };
  return run_program(dir, args, hooks);
}

// A small archive: files at the top and in two directories, a list in each made by the program.
void make_archive(TempDir& dir) {
  fs::create_directories(dir / "a/deep");
  dir.write("top.txt", "top");
  dir.write("a/one.txt", "one");
  dir.write("a/deep/two.txt", "two");
  Ran made = run_in(dir.path(), {"-r", "*.*", "F"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
}

TEST(TreeCare, LineEndsAndFailedOutputAsInASingleRun) {
  TempDir dir;
  make_archive(dir);
  // --lf: no CR anywhere, and the output ends with a line end, as a single run's does.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-r", "--lf"}, {"-r", "--lf", "*.*"}}) {
    Ran r = run_in(dir.path(), words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_NE(r.out.find("\n==> a/deep\n"), std::string::npos) << r.out;
  }
  // Standard output full or closed: the reason on standard error and status 1, make or check.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::function<void()> output;
  };
  const Case cases[] = {
      {"check into a full disk", {"-r"}, [] { dup2(open("/dev/full", O_WRONLY), 1); }},
      {"make into a full disk", {"-r", "*.*", "F"}, [] { dup2(open("/dev/full", O_WRONLY), 1); }},
      {"check with output closed", {"-r"}, [] { close(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run_in(dir.path(), c.words, false, c.output);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tally: standard output: "), std::string::npos) << r.err;
  }
  // The lists made into the full disk are complete all the same.
  EXPECT_EQ(dir.read("a/deep/TALYLIST.CRC").back(), '\x1A');
}

// A directory is checked when a single run there would find a list, whatever list it is.
TEST(TreeCare, EveryListASingleRunChecksIsChecked) {
  for (const char* list : {"TALYFILE.$$$", "-CATALOG.$$$", "TALYLIST.OLD"}) {
    SCOPED_TRACE(list);
    TempDir dir;
    fs::create_directory(dir / "sub");
    dir.write("sub/one.txt", "one");
    Ran made = run_in(dir.path(), {"-C", "sub", "*.*", "F"});
    ASSERT_EQ(made.status, 0) << made.err;
    fs::rename(dir / "sub/TALYLIST.CRC", dir / (std::string("sub/") + list));
    if (list[0] == '-') {
      // A catalogue names its files in the catalogue's own layout.
      dir.write("sub/-CATALOG.$$$", "01.23  ONE     .TXT  1K  " + shown_crc("one") + "\r\n\x1A");
    }
    Ran r = run_in(dir.path(), {"-r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("==> sub\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TOTAL: 1 directories\r\nQuantity of file CRC that matched - 1"),
              std::string::npos)
        << r.out;
  }
}

// A directory that can be read but not entered, or not read at all, is reported with the
// system's reason, counted, and makes the status 1, in a check and in a make walk.
TEST(TreeCare, ADirectoryThatCannotBeEnteredIsReported) {
  for (mode_t mode : {0600, 0}) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-r"}, {"-r", "*.*", "F"}}) {
      SCOPED_TRACE(std::to_string(mode) + " " + words.back());
      TempDir dir;
      make_archive(dir);
      fs::permissions(dir.path(), fs::perms::all);
      fs::permissions(dir / "a", fs::perms::all);
      chmod((dir / "a/deep").c_str(), mode);
      Ran r = run_in(dir.path(), words, true);
      chmod((dir / "a/deep").c_str(), 0755);
      EXPECT_NE(r.err.find("tally: a/deep: cannot read the directory: Permission denied"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find("==> a/deep"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Directories that could not be read - 1"), std::string::npos) << r.out;
      EXPECT_EQ(r.status, 1) << r.out;
    }
  }
}

// Every note names the directory its file is in, as a path from the start.
TEST(TreeCare, NotesNameTheirDirectory) {
  TempDir dir;
  fs::create_directories(dir / "a/deep");
  dir.write("a/deep/two.txt", "two");
  dir.write("a/deep/secret.txt", "secret");
  dir.write("a/deep/a long name.txt", "long");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "a", fs::perms::all);
  fs::permissions(dir / "a/deep", fs::perms::all);
  chmod((dir / "a/deep/secret.txt").c_str(), 0);
  Ran r = run_in(dir.path(), {"-r", "*.*"}, true);
  EXPECT_NE(r.err.find("tally: a/deep/secret.txt: Permission denied\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tally: 1 file in a/deep was not listed"), std::string::npos) << r.err;
  EXPECT_NE(r.status, 0);
}

// A directory swapped for a symbolic link after the walk listed its parent is not entered: no
// list is ever written outside the tree.
TEST(TreeCare, ADirectorySwappedForALinkIsNotEntered) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "reads 1 GiB: run in the normal build only";
  }
  TempDir dir;
  TempDir outside;
  outside.write("victim.txt", "victim");
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  dir.write("b/file.txt", "b");
  // A file of 1 GiB (a hole) keeps the walk in a while b is swapped.
  dir.write("a/big.img", "");
  ASSERT_EQ(truncate((dir / "a/big.img").c_str(), 1LL << 30), 0);
  bool swapped = false;
  RunHooks hooks;
  hooks.null_input = true;
  hooks.on_output = [&](pid_t, const std::string& out) {
    if (swapped || out.find("==> a") == std::string::npos) return;
    swapped = true;
    fs::rename(dir / "b", dir / "b.real");
    fs::create_directory_symlink(outside.path(), dir / "b");
  };
  Ran r = run_program(dir.path(), {"-r", "*.*", "F"}, hooks);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(outside.exists("TALYLIST.CRC"));
  EXPECT_EQ(r.out.find("==> b"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("tally: b: cannot read the directory: "), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(TreeCare, NamesCannotForgeAHeader) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"x\n==> y", "x\\n==> y"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"clear\x1b[2J", "clear\\x1b[2J"},
      {"latin1-\xe9t\xe9", "latin1-\\xe9t\\xe9"},
      {"utf8-\xc3\xa9t\xc3\xa9", "utf8-\xc3\xa9t\xc3\xa9"},
      {"back\\slash", "back\\\\slash"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    fs::create_directory(dir / c.name);
    dir.write(c.name + "/file.txt", "file");
  }
  Ran r = run_in(dir.path(), {"-r", "*.*"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const Case& c : cases) {
    EXPECT_NE(r.out.find("\r\n==> " + c.shown + "\r\n"), std::string::npos) << c.shown;
    EXPECT_EQ(shown_path(c.name), c.shown);
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find("\n==> y"), std::string::npos);
}

// -q holds back no more than a line's start and a little of a directory: a list line of 128 MiB
// goes through a program allowed 96 MiB of address space.
TEST(TreeCare, QuietHoldsNoWholeDirectory) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "a limit on the address space: run in the normal build only";
  }
  TempDir dir;
  fs::create_directory(dir / "sub");
  constexpr size_t kLine = size_t{128} << 20;
  {
    std::string block(1 << 20, 'x');
    int fd = ::open((dir / "sub/TALYLIST.CRC").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    for (size_t done = 0; done < kLine; done += block.size()) {
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::write(fd, "\r\n\x1A", 3), 3);
    close(fd);
  }
  Ran r = run_in(dir.path(), {"-r", "-q"}, false, [] {
    struct rlimit limit = {96 << 20, 96 << 20};
    setrlimit(RLIMIT_AS, &limit);
  });
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("==> sub\r\n"), std::string::npos);
  EXPECT_GT(r.out.size(), kLine);
  EXPECT_NE(r.out.find("Quantity of lines failed parse test - 1"), std::string::npos);
}

// A make walk with F records where it made lists; a check walk reports every recorded directory
// that is gone or lost its list, and with --unlisted a new directory of files no list covers.
TEST(TreeCare, TheRecordTellsWhatWentMissing) {
  TempDir dir;
  make_archive(dir);
  fs::create_directory(dir / "b");
  dir.write("b/four.txt", "four");
  Ran made = run_in(dir.path(), {"-r", "*.*", "F"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(dir.exists("-TREE.TXT"));
  EXPECT_NE(dir.read("-TREE.TXT").find("\n.\na\na/deep\nb\n"), std::string::npos)
      << dir.read("-TREE.TXT");
  EXPECT_FALSE(dir.exists("-TREE.$$$"));
  // Nothing has changed: clean, and the record is neither a list nor a file a list names.
  Ran clean = run_in(dir.path(), {"-r", "--unlisted"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out.find("Directories gone"), std::string::npos) << clean.out;

  struct Case {
    const char* name;
    std::function<void(TempDir&)> change;
    std::vector<std::string> words;
    std::string shown;
    const char* count;
  };
  const Case cases[] = {
      {"renamed", [](TempDir& d) { fs::rename(d / "a/deep", d / "a/deeper"); }, {"-r"},
       "==> a/deep\r\nDirectory not found: it held a list when the lists were made",
       "Directories gone or without their list - 1"},
      {"deleted", [](TempDir& d) { fs::remove_all(d / "b"); }, {"-r"},
       "==> b\r\nDirectory not found: it held a list when the lists were made",
       "Directories gone or without their list - 1"},
      {"list removed", [](TempDir& d) { fs::remove(d / "b/TALYLIST.CRC"); }, {"-r"},
       "==> b\r\nList not found: this directory held one when the lists were made",
       "Directories gone or without their list - 1"},
      {"new directory",
       [](TempDir& d) {
         fs::create_directory(d / "c");
         d.write("c/new.txt", "new");
       },
       {"-r", "--unlisted"}, "==> c\r\nNew directory: its files are in no list",
       "Directories new since the lists were made - 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    c.change(copy);
    Ran r = run_in(copy.path(), c.words);
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.count), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
  }
}

// A walk broken off leaves the record as it was: never half-written, never a shorter one.
TEST(TreeCare, ABreakKeepsTheRecord) {
  TempDir dir;
  make_archive(dir);
  const std::string record = dir.read("-TREE.TXT");
  fs::create_directory(dir / "z");
  dir.write("z/big.img", "");
  ASSERT_EQ(truncate((dir / "z/big.img").c_str(), 16LL << 30), 0);
  RunHooks hooks;
  hooks.null_input = true;
  hooks.in_child = [] { setpgid(0, 0); };
  bool sent = false;
  hooks.on_output = [&](pid_t pid, const std::string& out) {
    if (sent || out.find("==> z") == std::string::npos) return;
    sent = true;
    usleep(50000);
    kill(pid, SIGINT);
  };
  Ran r = run_program(dir.path(), {"-r", "*.*", "F"}, hooks);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(dir.read("-TREE.TXT"), record);
  EXPECT_FALSE(dir.exists("-TREE.$$$"));
  EXPECT_FALSE(dir.exists("z/TALYLIST.$$$"));
}

}  // namespace
}  // namespace tally
