// What the host says on standard error (files it cannot see, the reasons of failures, the progress
// of a long file) and how the console behaves on a terminal, on the built program and on the
// notes themselves.
#include "platform/host/host_notes.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "sim_platform.h"

namespace tally {
namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
  int status;
  std::string out;  // standard output after the sign-on lines
  std::string err;
};

// Runs the built program in `dir`. As root, and with `unprivileged`, it runs as nobody, so that
// permissions refuse it what they refuse a user; the directory is then given to nobody.
Outcome run_tally(const TempDir& dir, const std::vector<std::string>& args,
                  bool unprivileged = false) {
  const bool drop = unprivileged && geteuid() == 0;
  if (drop && chown(dir.path().c_str(), kNobody, kNobody) != 0) return {-1, "", "chown"};
  RunHooks hooks;
  hooks.in_child = [drop] {
    if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
  };
  Ran ran = run_program(dir.path(), args, hooks);
  return {ran.status, after_sign_on(ran.out), ran.err};
}

TEST(UnseenFilesMessage, CountsAndReasons) {
  struct Case {
    UnseenFiles unseen;
    const char* directory;
    const char* message;
  };
  const Case cases[] = {
      {{0, 0, 0}, "", ""},
      {{38, 0, 0}, "", "tally: 38 files were not listed: they have names that are not DOS 8.3 names\n"},
      {{1, 0, 0}, "", "tally: 1 file was not listed: it has a name that is not a DOS 8.3 name\n"},
      {{0, 2, 0}, "/etc", "tally: 2 files in /etc were not listed: they are links to nothing\n"},
      {{3, 1, 2}, "",
       "tally: 6 files were not listed: 3 have names that are not DOS 8.3 names, 1 is a link to "
       "nothing, 2 have the DOS names of other files (in other case)\n"},
      {{0, 1, 1}, "",
       "tally: 2 files were not listed: 1 is a link to nothing, 1 has the DOS name of another "
       "file (in other case)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unseen_files_message(c.unseen, c.directory), c.message);
  }
}

// A file of the directory the program cannot see is counted once, by its reason, on standard
// error at the end of a make run; standard output and the list are those of a directory without
// it. Dot files, directories and the files it sees are not counted.
TEST(HostNotesRun, FilesThatCannotBeSeenAreCounted) {
  TempDir plain;
  plain.write("a.txt", "abc");
  plain.write("B.DAT", "b");
  TempDir tree;
  tree.write("a.txt", "abc");
  tree.write("B.DAT", "b");
  tree.write("b.dat", "case variant");
  tree.write("long name.txt", "1");
  tree.write("averyverylongname.txt", "2");
  tree.write("caf\xc3\xa9.txt", "3");
  tree.write(".profile", "hidden");
  ASSERT_EQ(symlink("nowhere", (tree / "DANGLE").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (tree / "a link to a.txt").c_str()), 0);
  ASSERT_EQ(mkdir((tree / "SUBDIR").c_str(), 0755), 0);
  const std::string note =
      "tally: 6 files were not listed: 4 have names that are not DOS 8.3 names, 1 is a link to "
      "nothing, 1 has the DOS name of another file (in other case)\n";

  Outcome seen = run_tally(plain, {"*.*", "F"});
  Outcome r = run_tally(tree, {"*.*", "F"});
  EXPECT_EQ(r.out, seen.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tree.read("TALYLIST.CRC"), plain.read("TALYLIST.CRC"));
  EXPECT_EQ(seen.err, "");
  EXPECT_EQ(r.err, note);

  // Also when the pattern matches nothing the run could see, and for a pattern in a directory,
  // which the note names. A check run says the same of the list's directory: no list can name
  // those files, so no check covers them.
  r = run_tally(tree, {"*.DOC"});
  EXPECT_EQ(r.out, " ++File not found++\r\n\r\n++ABORTED++");
  EXPECT_EQ(r.err, note);
  TempDir elsewhere;
  r = run_tally(elsewhere, {tree.path() + "/*.*"});
  EXPECT_EQ(r.err, "tally: 6 files in " + tree.path() +
                       " were not listed: 4 have names that are not DOS 8.3 names, 1 is a link "
                       "to nothing, 1 has the DOS name of another file (in other case)\n");
  r = run_tally(tree, {});
  EXPECT_EQ(r.err,
            "tally: 6 files cannot be in a list, so they were not checked: 4 have names that are "
            "not DOS 8.3 names, 1 is a link to nothing, 1 has the DOS name of another file (in "
            "other case)\n");
  EXPECT_EQ(r.status, 0);
}

// Failures the console reports in its own fixed words get the system's reason on standard error,
// one line naming the file; the console text is as it always was.
TEST(HostNotesRun, FailuresSayWhy) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
    std::vector<std::string> args;
    bool unprivileged;
    const char* out_ends;
    const char* err;
  };
  const Case cases[] = {
      {"temporary list name taken by a directory",
       [](const TempDir& d) { mkdir((d / "TALYLIST.$$$").c_str(), 0755); }, {"*.TXT", "F"}, false,
       "\r\nCan't make temporary file: TALYLIST\r\n\r\n++ABORTED++",
       "tally: TALYLIST.$$$: File exists\n"},
      {"read-only temporary list",
       [](const TempDir& d) {
         d.write("talylist.$$$", "");
         chmod((d / "talylist.$$$").c_str(), 0444);
       },
       {"*.TXT", "F"}, false, "\r\nCan't make temporary file: TALYLIST\r\n\r\n++ABORTED++",
       "tally: talylist.$$$: the file is read-only\n"},
      {"directory that cannot be written",
       [](const TempDir& d) { chmod(d.path().c_str(), 0555); }, {"*.TXT", "F"}, true,
       "\r\nCan't make temporary file: TALYLIST\r\n\r\n++ABORTED++",
       "tally: TALYLIST.$$$: Permission denied\n"},
      {"file that cannot be read, make run",
       [](const TempDir& d) { chmod((d / "secret.txt").c_str(), 0); }, {"*.TXT"}, true,
       "\t\tCRC =  ++Open failed++\r\n\r\n\r\n++ABORTED++", "tally: secret.txt: Permission denied\n"},
      {"file that cannot be read, check run",
       [](const TempDir& d) {
         d.write("TALYLIST.CRC", "--> FILE:  SECRET  .TXT\t\tCRC = 00 00\r\n\x1A");
         chmod((d / "secret.txt").c_str(), 0);
       },
       {}, true,
       "SECRET  .TXT -  ++Open failed++\r\n*No CRC Files found*\r\n\r\n++ABORTED++"
       "\r\nQuantity of file CRC that matched - 0",
       "tally: secret.txt: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("secret.txt", "s");
    c.prepare(dir);
    Outcome r = run_tally(dir, c.args, c.unprivileged);
    const std::string ends = c.out_ends;
    ASSERT_GE(r.out.size(), ends.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - ends.size()), ends);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
    chmod(dir.path().c_str(), 0755);
  }
}

// The progress of a long file, with a clock of the test's own: nothing for the first second,
// then bytes done, size and rate, redrawn at most every quarter second, and taken back when the
// file is closed, so that the text before it stands as it was: with escape sequences, or with
// backspaces where TERM is "dumb".
int64_t g_now = 0;
int64_t test_clock() { return g_now; }

// What a terminal shows of `bytes` written at the end of `line`: backspaces move back, ESC 7
// saves the cursor's place, ESC 8 returns to it, ESC [ K clears from the cursor to the line's end.
std::string on_screen(std::string line, const std::string& bytes) {
  const size_t before = line.size();
  size_t cursor = line.size();
  size_t saved = cursor;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\b') {
      if (cursor > 0) --cursor;
      continue;
    }
    if (c == '\x1b' && bytes.compare(i, 2, "\x1b" "7") == 0) {
      saved = cursor;
      ++i;
      continue;
    }
    if (c == '\x1b' && bytes.compare(i, 2, "\x1b" "8") == 0) {
      cursor = saved;
      ++i;
      continue;
    }
    if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
      if (cursor < line.size()) line.resize(cursor);
      i += 2;
      continue;
    }
    if (cursor >= line.size()) {
      line.resize(cursor, ' ');
      line += c;
    } else {
      line[cursor] = c;
    }
    ++cursor;
  }
  while (line.size() > before && line.back() == ' ') line.pop_back();
  return line;
}

// Sets TERM for the life of the object, and puts back what it was.
class TermSetting {
 public:
  explicit TermSetting(const char* value) {
    const char* old = getenv("TERM");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TERM", value, 1);
  }
  ~TermSetting() {
    if (had_) {
      setenv("TERM", old_.c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }
  TermSetting(const TermSetting&) = delete;
  TermSetting& operator=(const TermSetting&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

TEST(HostNotesProgress, ShownAfterASecondAndErased) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  constexpr int64_t kMs = 1'000'000;
  constexpr FileSize kMiB = 1 << 20;
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    TermSetting setting(term);
    g_now = 0;
    HostNotes notes(fds[1], true, test_clock);
    notes.opened(7, "BIG.DAT", 100 * kMiB);
    const std::string header = "--> FILE:  BIG     .DAT\t\tCRC = ";
    std::string written;  // everything written to the terminal so far

    g_now = 900 * kMs;
    notes.read(7, 10 * kMiB, 0);
    EXPECT_EQ(drain(), "");  // under a second: nothing
    g_now = 1000 * kMs;
    notes.read(7, 30 * kMiB, 0);
    written += drain();
    // The first drawing: after the place is saved, or as it is.
    EXPECT_EQ(written, std::string(strcmp(term, "dumb") == 0 ? "" : "\x1b" "7") +
                           "40.0 MiB of 100.0 MiB, 40.0 MiB/s");
    EXPECT_EQ(on_screen(header, written), header + "40.0 MiB of 100.0 MiB, 40.0 MiB/s");
    g_now = 1100 * kMs;
    notes.read(7, 1 * kMiB, 0);
    EXPECT_EQ(drain(), "");  // drawn a tenth of a second ago
    g_now = 2000 * kMs;
    notes.read(7, 9 * kMiB, 0);
    written += drain();
    EXPECT_EQ(on_screen(header, written), header + "50.0 MiB of 100.0 MiB, 25.0 MiB/s");
    g_now = 2500 * kMs;
    notes.read(7, 50 * kMiB, 0);
    written += drain();
    EXPECT_EQ(on_screen(header, written), header + "100.0 MiB of 100.0 MiB, 40.0 MiB/s");
    // Another handle's reads draw nothing, nor does a failed read, whose reason waits for the
    // console's line end.
    notes.read(8, 1 * kMiB, 0);
    notes.read(7, -1, EACCES);
    EXPECT_EQ(drain(), "");

    notes.closed(7);
    written += drain();
    EXPECT_EQ(on_screen(header, written), header);
    notes.write_pending();
    EXPECT_EQ(drain(), "tally: BIG.DAT: Permission denied\n");
  }

  // Without a terminal there is never a progress line.
  HostNotes quiet(fds[1], false, test_clock);
  g_now = 0;
  quiet.opened(3, "BIG.DAT", 100 * kMiB);
  g_now = 5000 * kMs;
  quiet.read(3, 100 * kMiB, 0);
  quiet.closed(3);
  EXPECT_EQ(drain(), "");
  close(fds[0]);
  close(fds[1]);
}

// One run of the built program in `dir` on two pseudo-terminals, standard output and standard
// error, showing the file `file`. The program is stopped for more than a second as soon as the
// entry's name shows, so that the file is "long" however busy the machine is. With `interrupt`,
// standard error's terminal is the program's controlling terminal, which echoes control keys
// ("^C") and turns Ctrl-C into SIGINT as a user's terminal does; Ctrl-C is typed there once the
// progress line shows.
struct Terminals {
  std::string out, err;
  bool stopped = false;
  bool interrupted = false;
  int status = -1;
};

Terminals run_on_terminals(const std::string& dir, const char* file, const std::string& header,
                           bool interrupt) {
  Terminals t;
  int out_master, out_slave, err_master, err_slave;
  if (openpty(&out_master, &out_slave, nullptr, nullptr, nullptr) != 0 ||
      openpty(&err_master, &err_slave, nullptr, nullptr, nullptr) != 0) {
    return t;
  }
  for (int slave : {out_slave, err_slave}) {
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // bytes as written: no CR added to LF
    if (interrupt && slave == err_slave) raw.c_lflag |= ISIG | ECHO | ECHOCTL;
    tcsetattr(slave, TCSANOW, &raw);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (interrupt) {
      setsid();
      ioctl(err_slave, TIOCSCTTY, 0);
    }
    dup2(out_slave, 1);
    dup2(err_slave, 2);
    close(out_master);
    close(err_master);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(TALLY_BINARY, TALLY_BINARY, file, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_slave);
  close(err_slave);
  int masters[2] = {out_master, err_master};
  std::string* texts[2] = {&t.out, &t.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (masters[0] >= 0 || masters[1] >= 0) {
    struct pollfd fds[2] = {{masters[0], POLLIN, 0}, {masters[1], POLLIN, 0}};
    if (poll(fds, 2, 30000) <= 0) break;  // no output for 30 s
    for (int i = 0; i < 2; ++i) {
      if (masters[i] < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(masters[i], buf, sizeof buf);
      if (n <= 0) {  // the program has ended: the terminal is hung up
        close(masters[i]);
        masters[i] = -1;
        continue;
      }
      texts[i]->append(buf, static_cast<size_t>(n));
    }
    const std::string& out = t.out;
    if (!t.stopped && out.size() >= header.size() &&
        out.compare(out.size() - header.size(), header.size(), header) == 0) {
      kill(pid, SIGSTOP);
      t.stopped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      kill(pid, SIGCONT);
    }
    if (interrupt && !t.interrupted && masters[1] >= 0 && t.err.find("/s") != std::string::npos) {
      t.interrupted = ::write(masters[1], "\x03", 1) == 1;
    }
    // A run that Ctrl-C did not stop would read its whole file.
    if (interrupt && std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
  }
  for (int m : masters) {
    if (m >= 0) close(m);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  t.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return t;
}

// A file of `size` bytes of a hole: no disk space, zero bytes.
void write_hole(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// On terminals: the entry's name is on the screen while its file is read, a long file shows its
// progress on standard error and takes it back, and the output ends with a line end. The file
// (2 GiB of a hole) takes about a second to read on top of the stop.
TEST(HostNotesRun, OnATerminal) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "reads 2 GiB: run in the normal build only";
  }
  TempDir dir;
  write_hole(dir / "BIG.DAT", off_t{1} << 31);
  const std::string header = "--> FILE:  BIG     .DAT\t\tCRC = ";
  // A machine too busy to stop the program before it had read the whole file would make the file
  // short, with no progress to show: a few tries.
  Terminals t;
  auto progress_shown = [](const Terminals& run) {
    return run.stopped && run.err.find(" of 2.0 GiB, ") != std::string::npos;
  };
  for (int attempt = 0; attempt < 3 && !progress_shown(t); ++attempt) {
    t = run_on_terminals(dir.path(), "BIG.DAT", header, false);
  }
  const std::string& out = t.out;
  const std::string& err = t.err;
  EXPECT_EQ(t.status, 0);
  EXPECT_TRUE(t.stopped) << out;
  // The name was shown before the CRC came; the output ends on a line end.
  EXPECT_EQ(after_sign_on(out), "\r\n" + header + "00 00\r\nDONE\r\n");
  // The progress line showed the size and was taken back: nothing of it stays on the screen.
  EXPECT_NE(err.find(" of 2.0 GiB, "), std::string::npos) << err;
  EXPECT_NE(err.find("/s"), std::string::npos) << err;
  EXPECT_EQ(on_screen(header, err), header) << err;
}

// Ctrl-C typed while the progress line shows: the terminal echoes "^C" after it, and the run's
// abort takes back the progress line and the echo with it, so that nothing of either stays after
// the entry's "CRC = ", where two characters of it would read like a CRC.
TEST(HostNotesRun, CtrlCWhileTheProgressShowsLeavesNothingOfIt) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "reads a large file: run in the normal build only";
  }
  TempDir dir;
  write_hole(dir / "HUGE.DAT", off_t{1} << 36);  // 64 GiB: the run is stopped long before its end
  const std::string header = "--> FILE:  HUGE    .DAT\t\tCRC = ";
  Terminals t;
  for (int attempt = 0; attempt < 3 && !t.interrupted; ++attempt) {
    t = run_on_terminals(dir.path(), "HUGE.DAT", header, true);
  }
  ASSERT_TRUE(t.interrupted) << t.err;
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(after_sign_on(t.out), "\r\n" + header + "\r\n\r\n++ABORTED++\r\n");
  EXPECT_NE(t.err.find("^C"), std::string::npos) << "the terminal did not echo the key: " << t.err;
  EXPECT_EQ(on_screen(header, t.err), header) << t.err;
}

}  // namespace
}  // namespace tally
