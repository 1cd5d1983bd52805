// The built program at the edges a user meets: a working directory it may not read, and a list
// whose lines would drive the terminal they are shown on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace tally {
namespace {

namespace fs = std::filesystem;

// A working directory (-C) that cannot be read is said to be so, never taken as empty.
TEST(HostEdges, AnUnreadableWorkingDirectoryIsNoEmptyOne) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string shown;  // the DOS text of the run
  };
  const Case cases[] = {
      {"check", {"-C", "locked"}, "Can't read directory"},
      {"make", {"-C", "locked", "*.*", "F"}, "Can't make temporary file: TALYLIST"},
      {"tree", {"-C", "locked", "-r"}, "Directories that could not be read - 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "locked");
    dir.write("locked/a.txt", "a");
    fs::permissions(dir.path(), fs::perms::all);
    chmod((dir / "locked").c_str(), 0);
    RunHooks hooks;
    hooks.null_input = true;
    hooks.in_child = [] {
      if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    };
    Ran r = run_program(dir.path(), c.words, hooks);
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Not found"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tally: locked: cannot read the directory: Permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 2);
  }
}

// The console text of a check against `list` in a new directory, on a terminal or into a pipe.
std::string shown_for(const std::string& list, bool terminal) {
  TempDir dir;
  dir.write("TALYLIST.CRC", list);
  if (!terminal) return run_program(dir.path(), {}).out;
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no terminal";
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    close(master);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(TALLY_BINARY, TALLY_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string out;
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  reap(pid);
  return out;
}

// A list line holding escape sequences (retitle, clear the screen) or a backspace reaches a
// terminal in a visible form; into a pipe, every byte stays as the DOS program shows it.
TEST(HostEdges, NoListDrivesTheTerminal) {
  const std::string list = "\x1b]0;owned\x07 and \x1b[2J and back\x08\x08\x08 space\r\n\x1A";
  const std::string on_terminal = shown_for(list, true);
  EXPECT_EQ(on_terminal.find('\x1b'), std::string::npos) << on_terminal;
  EXPECT_EQ(on_terminal.find('\x07'), std::string::npos) << on_terminal;
  EXPECT_EQ(on_terminal.find('\x08'), std::string::npos) << on_terminal;
  EXPECT_NE(on_terminal.find("^[]0;owned^G and ^[[2J and back^H^H^H space"), std::string::npos)
      << on_terminal;
  const std::string into_pipe = shown_for(list, false);
  EXPECT_NE(into_pipe.find("\x1b]0;owned\x07 and \x1b[2J and back\x08\x08\x08 space"),
            std::string::npos)
      << into_pipe;
}

}  // namespace
}  // namespace tally
