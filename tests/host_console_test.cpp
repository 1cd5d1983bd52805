// Console output, breaks and termination on the host platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "host_test_support.h"
#include "platform/posix/host_platform.h"

namespace tally {
namespace {

// Counts the breaks that reach it; it returns, so the interrupted service goes on.
struct CountingHandler final : BreakHandler {
  // Counts and returns, so the tests can read breaks after each service to see exactly when a
  // pending break was delivered.
  void on_break() override { ++breaks; }
  int breaks = 0;
};

// A platform whose console output goes to a file of a temporary directory.
class HostConsole : public ::testing::Test {
 protected:
  // Truncates a console file in the temporary directory; options() hands this descriptor to each
  // platform, and console() reads back only what was actually written out.
  HostConsole() {
    console_fd_ = open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ~HostConsole() override { close(console_fd_); }

  // The platform's current directory is the temporary directory, so plain names such as "FILE.TXT"
  // and "NEW.TXT" resolve there.
  HostOptions options() const {
    HostOptions o;
    o.current_directory = dir_.path();
    o.console_fd = console_fd_;
    return o;
  }
  std::string console() const { return dir_.read("console"); }

  TempDir dir_;
  int console_fd_;
};

// The '$' ends a display_string, so "never shown" is dropped. Off a terminal nothing reaches the
// file until kConsoleBufferSize bytes are held; then exactly that many appear. The rest is written
// out when the platform is destroyed at the end of the block. Each loop pass adds 12 bytes until
// the buffer overflows.
TEST_F(HostConsole, OutputIsBufferedUntilFullWhenNotATerminal) {
  std::string shown;
  {
    HostPlatform platform(options());
    platform.display_string("CTL-S pauses, CTL-C aborts\r\n\r\n$ never shown");
    platform.display_char('\t');
    platform.display_char('A');
    shown = "CTL-S pauses, CTL-C aborts\r\n\r\n\tA";
    EXPECT_EQ(console(), "");
    while (shown.size() <= kConsoleBufferSize) {
      platform.display_string("0123456789\r\n$");
      shown += "0123456789\r\n";
    }
    EXPECT_EQ(console(), shown.substr(0, kConsoleBufferSize));
  }
  EXPECT_EQ(console(), shown);
}

// The child writes out the held "\r\nDONE" before exiting with status 50, so the parent finds it
// in the file afterward.
TEST_F(HostConsole, TerminateWritesTheConsoleOutAndEndsWithTheStatus) {
  HostPlatform platform(options());
  platform.display_string("\r\nDONE$");
  EXPECT_EXIT(platform.terminate(50), ::testing::ExitedWithCode(50), "");
  EXPECT_EQ(console(), "\r\nDONE");
}

// The pipe's read end is closed, so the write fails. The run must still end with the status given
// to terminate, not by a signal.
TEST_F(HostConsole, ClosedOutputPipeDoesNotKillTheProgram) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  HostOptions o = options();
  o.console_fd = pipe_fds[1];
  EXPECT_EXIT(
      {
        HostPlatform platform(o);
        platform.display_string("nobody reads this\r\n$");
        platform.terminate(3);
      },
      ::testing::ExitedWithCode(3), "");
  close(pipe_fds[1]);
}

// A raw pseudo-terminal passes "\r\n" through unchanged. On a terminal a line is written when its
// end comes, so "half" stays held; the loop stops after 10 bytes or a 10-second wait.
TEST_F(HostConsole, TerminalGetsEachLineAtItsEnd) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  struct termios raw;
  tcgetattr(terminal, &raw);
  cfmakeraw(&raw);
  tcsetattr(terminal, TCSANOW, &raw);

  HostOptions o = options();
  o.console_fd = terminal;
  HostPlatform platform(o);
  platform.display_string("one line\r\n$");
  platform.display_string("half$");
  std::string received;
  struct pollfd ready = {master, POLLIN, 0};
  while (received.size() < 10 && poll(&ready, 1, 10000) == 1) {
    char buffer[64];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, "one line\r\n");
  close(terminal);
  close(master);
}

// Each signal becomes one pending break, delivered on the next console service; the second
// display_char sees no further break.
TEST_F(HostConsole, BreakSignalsReachTheHandlerAtTheNextService) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    HostPlatform platform(options());
    CountingHandler handler;
    platform.set_break_handler(&handler);
    raise(signal_number);
    platform.display_char('x');
    EXPECT_EQ(handler.breaks, 1);
    platform.display_char('y');
    EXPECT_EQ(handler.breaks, 1);
  }
}

// A break raised with no handler set stays pending. With checking off, find_first does not deliver
// it and the next console output does. With checking on, create delivers it on entry and still
// creates the file.
TEST_F(HostConsole, BreakWaitsForAHandlerAndForCheckingOutsideTheConsole) {
  dir_.write("FILE.TXT", "x");
  HostPlatform platform(options());
  raise(SIGINT);
  platform.display_char('a');  // no handler yet: the break waits
  CountingHandler handler;
  platform.set_break_handler(&handler);
  SearchRecord record{spec_of("*.*"), 0};
  SearchResult found;
  EXPECT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(handler.breaks, 0);  // checking is off: only the console notices
  platform.display_string("b$");
  EXPECT_EQ(handler.breaks, 1);

  platform.set_break_checking(true);
  raise(SIGTERM);
  // The handler returns, so the service goes on and does its work.
  Handle handle;
  EXPECT_TRUE(platform.create("NEW.TXT", handle));
  EXPECT_EQ(handler.breaks, 2);  // on entry to create
  EXPECT_TRUE(platform.close(handle));
  EXPECT_TRUE(dir_.exists("NEW.TXT"));
  EXPECT_EQ(handler.breaks, 2);
}

// One find_first whose result is ignored, used only to enter a service outside the console.
void search_once(Platform& platform) {
  SearchRecord record{spec_of("*.*"), 0};
  SearchResult found;
  platform.find_first(record, found);
}

// A handler that ends the process, as the program's own does, with a closing text.
struct EndingHandler final : BreakHandler {
  explicit EndingHandler(Platform& p) : platform(p) {}
  void on_break() override {
    platform.display_string("\r\n\r\n++ABORTED++$");
    platform.terminate(0);
  }
  Platform& platform;
};

// Inside the EXPECT_EXIT child, SIGHUP and then the search reach the handler, which ends with
// status 0 after writing the abort text behind "working".
TEST_F(HostConsole, BreakDuringDiskWorkEndsTheRunThroughTheHandler) {
  HostPlatform platform(options());
  EndingHandler handler(platform);
  platform.set_break_handler(&handler);
  platform.set_break_checking(true);
  platform.display_string("working$");
  // The exit status 9 only if the break did not end the run.
  EXPECT_EXIT((raise(SIGHUP), search_once(platform), _exit(9)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(console(), "working\r\n\r\n++ABORTED++");
}

}  // namespace
}  // namespace tally
