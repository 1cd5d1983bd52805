// The built program under real faults: break signals in the middle of a list-making run, console
// output into a closed pipe, and a list file that runs out of disk space.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "platform/posix/host_platform.h"
#include "sim_platform.h"

namespace tally {
namespace {

const std::string kOldList = "\r\n--> FILE:  OLD     .TXT\t\tCRC = 12 34\r\n\x1A";

std::string entry(const std::string& display_name, const std::string& bytes) {
  return "\r\n--> FILE:  " + display_name + "\t\tCRC = " + shown_crc(bytes);
}

// Makes a file of `size` zero bytes without writing them: a hole, cheap on any file system that
// has them, and read back as zeros.
void make_sparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(ftruncate(fd, size), 0) << strerror(errno);
  close(fd);
}

// The built program running in a directory with its standard output on a pseudo-terminal, as at a
// user's terminal, where the host writes the console out at every line end.
class Running {
 public:
  Running(const std::string& dir, const std::vector<std::string>& args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    std::string slave_name = ptsname(master_);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Bytes as the program writes them: no LF to CR LF translation.
    struct termios mode;
    if (tcgetattr(slave, &mode) == 0) {
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(slave, TCSANOW, &mode);
    }
    std::vector<char*> argv = arguments(args);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // out of the test's own session: only the signals this test sends reach it
      dup2(slave, 1);
      dup2(slave, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      close(master_);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execv(TALLY_BINARY, argv.data());
      _exit(127);
    }
    close(slave);
  }
  ~Running() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads the output until it holds `text` or the program's output ends. Whether it appeared.
  bool wait_for(const std::string& text) {
    auto deadline = Clock::now() + kTimeout;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Reads the rest of the output and waits for the end. The exit status, or -1.
  int finish() {
    auto deadline = Clock::now() + kTimeout;
    while (read_some(deadline)) {
    }
    reaped_ = true;
    return reap(pid_);
  }

 private:
  // One read, waiting up to the deadline. False at the end of the output or past the deadline.
  bool read_some(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // on Linux EIO once the program has closed its side
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// A small file, listed first, then large ones that keep the run busy long enough to be caught in
// the middle, and an old list.
class BreakSignal : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_.write("A.TXT", "abc");
    for (const char* name : {"B1.DAT", "B2.DAT", "B3.DAT", "B4.DAT", "B5.DAT", "B6.DAT"}) {
      make_sparse(dir_ / name, off_t{64} << 20);
    }
    dir_.write("TALYLIST.CRC", kOldList);
  }
  TempDir dir_;
};

TEST_P(BreakSignal, InTheMiddleOfAMakeRunAbortsAndKeepsTheOldList) {
  const int signal_number = GetParam();
  Running tally(dir_.path(), {"*.*", "F"});
  ASSERT_TRUE(tally.started()) << "no pseudo-terminal or no fork: " << strerror(errno);
  // The first entry's line is written out when the next entry starts: the run is then in the
  // middle of the first large file.
  std::string first = entry("A       .TXT", "abc") + "\r\n";
  ASSERT_TRUE(tally.wait_for(first)) << tally.output();
  ASSERT_EQ(kill(tally.pid(), signal_number), 0);
  int status = tally.finish();

  const std::string& out = tally.output();
  // On a terminal the run's last line gets a line end of its own.
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), size_t{17})), "\r\n\r\n++ABORTED++\r\n")
      << out;
  EXPECT_EQ(out.find("DONE"), std::string::npos) << "the run ended before the signal came";
  EXPECT_EQ(status, 2);
  EXPECT_EQ(dir_.read("TALYLIST.CRC"), kOldList);
  EXPECT_FALSE(dir_.exists("TALYLIST.$$$"));
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case SIGINT: return std::string("Interrupt");
                             case SIGTERM: return std::string("Terminate");
                             default: return std::string("HangUp");
                           }
                         });

// Files enough for several console buffers of entries, and the list they make.
std::string many_files(const TempDir& dir, const std::string& sub, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    char name[32];
    snprintf(name, sizeof name, "F%04d.TXT", i);
    std::string data = "file " + std::to_string(i * 7919);
    dir.write(sub + name, data);
    char shown[32];
    snprintf(shown, sizeof shown, "F%04d   .TXT", i);
    list += entry(shown, data);
  }
  return list + "\r\n\x1A";
}

TEST(ClosedPipe, AMakeRunWritingIntoAClosedPipeStillWritesItsList) {
  TempDir dir;
  std::string expected = many_files(dir, "", 400);  // some 16 KiB of console text
  dir.write("TALYLIST.CRC", kOldList);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> args = {"*.*", "F"};
  std::vector<char*> argv = arguments(args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);  // nobody reads: every console write meets a closed pipe
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execv(TALLY_BINARY, argv.data());
    _exit(127);
  }
  close(out[0]);
  close(out[1]);
  int status = reap(pid);
  EXPECT_EQ(status, 0);
  std::string list = dir.read("TALYLIST.CRC");
  // The old list was there when the run started; the list that replaces it never lists it.
  EXPECT_EQ(list, expected);
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
}

// A small file system of its own, mounted for the test and removed afterwards.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    if (geteuid() != 0) {
      why_not_ = "mounting a small file system needs root";
      return;
    }
    mkdir(path_.c_str(), 0755);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      why_not_ = std::string("mount of a tmpfs failed here: ") + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount(path_.c_str());
    rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_not_;
};

// Fills the file system at `dir` up with a file, then frees `pages` pages of it.
void fill_up_but(const std::string& dir, int pages) {
  std::string filler = dir + "/FILLER";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string page(4096, 'x');
  off_t size = 0;
  ssize_t n;
  while ((n = write(fd, page.data(), page.size())) > 0) size += n;
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(ftruncate(fd, size - pages * off_t{4096}), 0);
  close(fd);
}

// The list runs out of room where the host writes it: when its write buffer fills, or only at
// the close that writes out the last of it.
TEST(FullDisk, AListThatDoesNotFitLeavesTheOldOneAndSaysSo) {
  struct Case {
    const char* name;
    int files;
    bool disk_full_shown;  // a write call met the full disk before the close
  };
  const Case cases[] = {
      {"larger than the write buffer", 1800, true},
      {"written out at the close", 400, false},
  };
  // The close writes out the rest of the list, which the disk has no room for either.
  const std::string tail = "\r\nCan't close CRC file\t\t\r\n\r\n\r\n++ABORTED++";
  for (const Case& c : cases) {
    TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string here = dir / "disk";
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
    many_files(dir, "data/", c.files);
    dir.write("disk/TALYLIST.CRC", kOldList);
    fill_up_but(here, 2);  // room to start the list, not to finish it

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::vector<std::string> args = {"--drive", "D=" + (dir / "data"), "D:*.*", "F"};
    std::vector<char*> argv = arguments(args);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (chdir(here.c_str()) != 0) _exit(127);
      execv(TALLY_BINARY, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string console;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) console.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = reap(pid);

    EXPECT_EQ(status, 2) << c.name;
    EXPECT_EQ(console.find("\r\nDisk full: TALYLIST\t\t\r\n") != std::string::npos, c.disk_full_shown)
        << c.name;
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), tail.size())), tail) << c.name;
    EXPECT_EQ(dir.read("disk/TALYLIST.CRC"), kOldList) << c.name;
    EXPECT_FALSE(dir.exists("disk/TALYLIST.$$$")) << c.name;
  }
}

// Runs the built program in `dir`, with the hooks `in_child`, `before_reading` and `pipe_size`.
Ran run_tally(const std::string& dir, const std::vector<std::string>& args,
              const std::function<void()>& in_child = [] {},
              const std::function<void(pid_t, int)>& before_reading = [](pid_t, int) {},
              int pipe_size = 0) {
  RunHooks hooks;
  hooks.in_child = in_child;
  hooks.before_reading = before_reading;
  hooks.pipe_size = pipe_size;
  return run_program(dir, args, hooks);
}

// True when the main thread of `pid` is in the system call write, as far as the system tells
// (where it does not, true: the caller has only the full pipe to go by).
bool blocked_in_write(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
  if (f == nullptr) return true;
  long number = -1;
  const bool scanned = fscanf(f, "%ld", &number) == 1;  // "running" while it runs
  fclose(f);
  return scanned && number == SYS_write;
}

// A break while standard output is blocked on a pipe nobody reads yet: the write is interrupted,
// and once the reader reads, everything shown before the break is there, then the abort ending.
// The pipe holds exactly one console buffer, so that the second one meets a full pipe before a
// byte of it is written, where the interrupted write used to make the program drop the buffer.
TEST(ConsoleInterrupted, NothingShownIsLostWhenABreakComesWhileOutputIsBlocked) {
  TempDir dir;
  many_files(dir, "", 1000);  // some 40 KiB of console text
  Ran clean = run_tally(dir.path(), {"*.*"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  int in_pipe = 0;  // what the program had written when the break came
  bool filled = false;
  Ran broken = run_tally(dir.path(), {"*.*"}, [] {}, [&in_pipe, &filled](pid_t pid, int out) {
    // However long the start and the first files take: the break comes once the pipe is full
    // and the program blocked writing into it, waited for a minute at most.
    const int capacity = fcntl(out, F_GETPIPE_SZ);
    const struct timespec tick = {0, 1000 * 1000};
    for (int waited = 0; waited < 60 * 1000 && !filled; ++waited) {
      ioctl(out, FIONREAD, &in_pipe);
      filled = in_pipe >= capacity && blocked_in_write(pid);
      if (!filled) nanosleep(&tick, nullptr);
    }
    kill(pid, SIGINT);
    const struct timespec blocked = {0, 300 * 1000 * 1000};
    // The reader comes later: a write woken by the signal finds the pipe still full.
    nanosleep(&blocked, nullptr);
  }, 8192);
  ASSERT_NE(broken.status, -1) << "no pipe of 8 KiB here";
  ASSERT_TRUE(filled) << "the program never filled the pipe, or never blocked writing into it";
  const std::string aborted = "\r\n\r\n++ABORTED++";
  EXPECT_EQ(broken.status, 2);
  ASSERT_GE(broken.out.size(), aborted.size());
  EXPECT_EQ(broken.out.substr(broken.out.size() - aborted.size()), aborted);
  const std::string shown = broken.out.substr(0, broken.out.size() - aborted.size());
  // What came before the ending is the clean run's text up to where the break stopped it.
  // What the pipe held and the whole buffer the program was writing when the break came.
  EXPECT_GE(shown.size(), static_cast<size_t>(in_pipe) + kConsoleBufferSize)
      << "text shown before the break was lost";
  EXPECT_LT(shown.size(), clean.out.size()) << "the run ended before the break came";
  EXPECT_EQ(clean.out.compare(0, shown.size(), shown), 0) << "text shown before the break was lost";
}

// A list large enough to be read ahead, where the process may start no thread: the file is read on
// the main thread and listed as usual.
TEST(ReadAheadUnavailable, AProcessThatCannotStartAThreadStillListsLargeFiles) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "an address space limit leaves no room for the sanitizers' shadow memory";
  }
  TempDir dir;
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 5);
  dir.write("BIG.DAT", big);
  dir.write("A.TXT", "abc");
  Ran ran = run_tally(dir.path(), {"*.*", "F"}, [] {
    // Too little address space for a thread's stack, enough for the program.
    struct rlimit limit = {16000 * 1024, 16000 * 1024};
    setrlimit(RLIMIT_AS, &limit);
  });
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(dir.read("TALYLIST.CRC"),
            entry("A       .TXT", "abc") + entry("BIG     .DAT", big) + "\r\n\x1A");
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
}

// Without a thread the break still reaches the program: the failed start leaves no signal blocked.
TEST(ReadAheadUnavailable, ABreakStillEndsARunThatCouldNotStartAThread) {
  if (std::getenv("TALLY_SANITIZED") != nullptr) {
    GTEST_SKIP() << "an address space limit leaves no room for the sanitizers' shadow memory";
  }
  TempDir dir;
  dir.write("TALYLIST.CRC", kOldList);
  for (int i = 0; i < 16; ++i) make_sparse(dir / ("B" + std::to_string(i) + ".DAT"), off_t{64} << 20);
  Ran ran = run_tally(dir.path(), {"*.*", "F"}, [] {
    struct rlimit limit = {16000 * 1024, 16000 * 1024};
    setrlimit(RLIMIT_AS, &limit);
  }, [](pid_t pid, int) {
    struct timespec busy = {0, 150 * 1000 * 1000};  // in the middle of a gibibyte of reading
    nanosleep(&busy, nullptr);
    kill(pid, SIGINT);
  });
  const std::string aborted = "\r\n\r\n++ABORTED++";
  EXPECT_EQ(ran.status, 2) << ran.out;
  ASSERT_GE(ran.out.size(), aborted.size());
  EXPECT_EQ(ran.out.substr(ran.out.size() - aborted.size()), aborted);
  EXPECT_EQ(dir.read("TALYLIST.CRC"), kOldList);
  EXPECT_FALSE(dir.exists("TALYLIST.$$$"));
}

// Console text that cannot be written: one message on standard error and status 1; the list is
// made and put in place all the same.
TEST(ConsoleUnwritable, AReportThatCannotBeWrittenEndsWithStatusOne) {
  struct Case {
    const char* name;
    void (*in_child)();
  };
  const Case cases[] = {
      {"a full device", [] {
         int full = open("/dev/full", O_WRONLY);
         if (full >= 0) dup2(full, 1);
       }},
      {"standard output closed", [] { close(1); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string expected = many_files(dir, "", 300);
    Ran ran = run_tally(dir.path(), {"*.*", "F"}, c.in_child);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err.rfind("tally: standard output: ", 0), 0u) << c.name << ": " << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << c.name << ": " << ran.err;
    EXPECT_EQ(dir.read("TALYLIST.CRC"), expected) << c.name;
    EXPECT_FALSE(dir.exists("TALYLIST.$$$")) << c.name;
  }
}

// What stands at TALYLIST.CRC decides whether the new list can replace it. Where it cannot, the
// run still ends with DONE, says where the new list is and why, and ends with status 1.
TEST(ListReplacement, WhatCannotBeReplacedIsKeptAndTold) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
    int status;
    const char* why;  // the reason shown, or null when the list was put in place
  };
  const Case cases[] = {
      {"a read-only old list", [](const TempDir& d) {
         d.write("TALYLIST.CRC", kOldList);
         chmod((d / "TALYLIST.CRC").c_str(), 0444);
       }, 1, "TALYLIST.CRC is read-only"},
      {"a directory", [](const TempDir& d) { mkdir((d / "TALYLIST.CRC").c_str(), 0755); }, 1,
       "TALYLIST.CRC is not a file"},
      {"a FIFO", [](const TempDir& d) { mkfifo((d / "TALYLIST.CRC").c_str(), 0644); }, 1,
       "TALYLIST.CRC is not a file"},
      // The first in byte order is the list; the other case variant is left alone.
      {"two case variants", [](const TempDir& d) {
         d.write("TALYLIST.CRC", kOldList);
         d.write("TalyList.Crc", "other");
       }, 0, nullptr},
      {"a lower-case old list", [](const TempDir& d) { d.write("talylist.crc", kOldList); }, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("A.TXT", "abc");
    c.prepare(dir);
    struct stat before {};
    lstat((dir / "TALYLIST.CRC").c_str(), &before);
    Ran ran = run_tally(dir.path(), {"A.TXT", "F"});
    const std::string list = entry("A       .TXT", "abc") + "\r\n\x1A";
    EXPECT_EQ(ran.status, c.status) << c.name;
    const std::string done = "\r\nDONE";
    ASSERT_GE(ran.out.size(), done.size()) << c.name;
    EXPECT_EQ(ran.out.substr(ran.out.size() - done.size()), done) << c.name;
    if (c.why != nullptr) {
      const std::string told = std::string("\r\nNew list left as TALYLIST.$$$: ") + c.why + done;
      EXPECT_EQ(ran.out.substr(ran.out.size() - std::min(ran.out.size(), told.size())), told) << c.name;
      EXPECT_EQ(dir.read("TALYLIST.$$$"), list) << c.name;
      struct stat after {};
      lstat((dir / "TALYLIST.CRC").c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": what stood there was replaced";
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(dir.read("TALYLIST.CRC"), kOldList) << c.name;
      }
    } else {
      EXPECT_FALSE(dir.exists("TALYLIST.$$$")) << c.name;
      bool lower = dir.exists("talylist.crc");
      EXPECT_EQ(dir.read(lower ? "talylist.crc" : "TALYLIST.CRC"), list) << c.name;
    }
    if (dir.exists("TalyList.Crc")) {
      EXPECT_EQ(dir.read("TalyList.Crc"), "other") << c.name;
    }
  }
}

}  // namespace
}  // namespace tally
