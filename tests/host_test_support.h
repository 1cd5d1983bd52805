// Helpers of the host platform tests: a temporary directory that is removed afterwards, files
// made in it, names written the way the platform takes them, and runs of the built program.
#ifndef TALLY_TESTS_HOST_TEST_SUPPORT_H
#define TALLY_TESTS_HOST_TEST_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos_parse.h"
#include "platform/platform.h"

namespace tally {

// A fresh directory under the temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Read-only files inside must not stop the removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(*this / name, std::ios::binary) << contents;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return lstat((*this / name).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

// The file specification a command-line word gives.
inline FileSpec spec_of(const char* word) {
  FileSpec spec;
  parse_file_spec(word, spec);
  return spec;
}

inline std::string field_text(const NameField& name) {
  return std::string(name.chars, kNameFieldLength);
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kTimeout{60};  // only reached when something is wrong

// Waits for `pid` to end, up to the timeout; kills it if it does not. The exit status, or -1 if it
// did not exit by itself.
inline int reap(pid_t pid) {
  auto deadline = Clock::now() + kTimeout;
  int wstatus = 0;
  for (;;) {
    pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (got < 0 || Clock::now() > deadline) break;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  return -1;
}

// The built program's argument vector: its own path, then `args`.
inline std::vector<char*> arguments(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(TALLY_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// What a run of the built program gave: its console text, its standard error and its status.
struct Ran {
  std::string out, err;
  int status = -1;
};

// What a test does around a run of the built program. `in_child` runs in the child just before
// the program starts; `before_reading` runs in the test once the program has started and before
// its output is read, with its pid and the output pipe's read end; `on_output` runs each time
// more standard output has come, with the pid and all of the output so far. `pipe_size`, when
// not 0, is the capacity of the output pipe. `null_input`: standard input from /dev/null.
struct RunHooks {
  std::function<void()> in_child = [] {};
  std::function<void(pid_t, int)> before_reading = [](pid_t, int) {};
  std::function<void(pid_t, const std::string&)> on_output = [](pid_t, const std::string&) {};
  int pipe_size = 0;
  bool null_input = false;
};

// Runs the built program in `dir` with standard output and standard error into pipes, both read
// as they come, and waits for it to end (killing it past the timeout).
inline Ran run_program(const std::string& dir, const std::vector<std::string>& args,
                       const RunHooks& hooks = {}) {
  Ran ran;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return ran;
  if (hooks.pipe_size != 0 && fcntl(out[0], F_SETPIPE_SZ, hooks.pipe_size) != hooks.pipe_size) {
    return ran;
  }
  std::vector<char*> argv = arguments(args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (hooks.null_input) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    hooks.in_child();
    execv(TALLY_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  hooks.before_reading(pid, out[0]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&ran.out, &ran.err};
  int open_pipes = 2;
  auto deadline = Clock::now() + kTimeout;
  while (open_pipes > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
        if (i == 0) hooks.on_output(pid, ran.out);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const struct pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  ran.status = reap(pid);
  return ran;
}

}  // namespace tally

#endif  // TALLY_TESTS_HOST_TEST_SUPPORT_H
