// The walk of a directory tree. The walk itself runs no logic: for each directory with work it
// starts a child process that runs the program there as a single run would, its console output
// piped back and its tallies reported at its end. So each directory gets the whole care of a
// single run (the list built under its temporary name and put in place only when complete), and
// memory holds no more than the few directories whose runs are under way, plus the names of the
// subdirectories still to visit along the current path.
#include "platform/posix/host_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/host_frame.h"
#include "platform/host/host_names.h"
#include "platform/posix/host_platform.h"
#include "run/run.h"

namespace tally {
namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStatusFailures = 1;
constexpr int kStatusAborted = 2;

volatile sig_atomic_t g_walk_break = 0;
void note_walk_break(int) { g_walk_break = 1; }

constexpr NameField kListNames[] = {
    {{'T', 'A', 'L', 'Y', 'L', 'I', 'S', 'T', '?', '?', '?'}},
    {{'T', 'A', 'L', 'Y', 'F', 'I', 'L', 'E', '?', '?', '?'}},
    {{'-', 'C', 'A', 'T', 'A', 'L', 'O', 'G', '?', '?', '?'}},
};

bool is_temporary(const NameField& name) {
  const char* ext = name.chars + kNameLength;
  return ext[0] == '$' && ext[1] == '$' && ext[2] == '$';
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing standard output: the walk goes on without it
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void out(const std::string& text) { write_all(1, text.data(), text.size()); }

void block_breaks(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kBreakSignals) sigaddset(&set, s);
  sigprocmask(how, &set, nullptr);
}

// What one directory holds, as far as the walk needs it.
struct Listing {
  bool readable = false;
  int error = 0;
  bool has_work = false;                // a list to check, or a file to list
  std::vector<std::string> subdirectories;  // in byte order
};

// A directory's run under way: its process, the ends of its two pipes, and its place in the tree.
struct Job {
  std::string relative;
  pid_t pid = -1;
  int console_fd = -1;
  int report_fd = -1;
};

class Walk {
 public:
  explicit Walk(const HostOptions& options)
      : options_(options),
        checking_(options.command_line.first.name.chars[0] == ' '),
        pattern_(upper_case(options.command_line.first.name)),
        // A walk that only reads starts the runs of the next directories while one is shown, so
        // that the waits of one process overlap the work of another. A walk that writes lists
        // runs one at a time: a break must find no list made beyond the directory it stopped in.
        runs_at_once_(checking_ || options.command_line.second.name.chars[0] != 'F' ? 3 : 1) {}

  int run();

 private:
  std::string host_path(const std::string& relative) const {
    if (relative == ".") return options_.current_directory;
    return options_.current_directory + "/" + relative;
  }
  bool wanted(const NameField& name) const;
  Listing list(const std::string& relative) const;
  // The next directory with work in walk order, or false at the end of the tree.
  bool next_directory(std::string& relative);
  bool start(const std::string& relative, Job& job);
  // Shows the output of the run that is first in walk order and adds up its tallies.
  void finish(Job& job);
  // After a break: the runs started ahead end without being shown.
  void drop(Job& job);
  // Collects the processes of runs that have reported; with `all`, waits for every one of them.
  void reap(bool all);
  [[noreturn]] void child(const std::string& relative, int console_fd, int report_fd);
  void separate() {
    if (!first_block_) out("\r\n\r\n");
    first_block_ = false;
  }
  void show_total();

  // One frame per level of the current path: the subdirectories of that level still to visit.
  struct Frame {
    std::string relative;
    std::vector<std::string> subdirectories;
    size_t next = 0;
  };

  const HostOptions& options_;
  bool checking_;
  NameField pattern_;
  size_t runs_at_once_;
  std::vector<Frame> path_;
  std::vector<pid_t> ending_;  // runs that reported, their processes not yet collected
  bool started_ = false;
  bool first_block_ = true;
  bool broken_ = false;        // a break ended the walk
  bool break_shown_ = false;   // and the run it reached showed "++ABORTED++"
  bool failures_ = false;
  uint32_t done_ = 0;
  uint32_t passed_over_ = 0;
  uint32_t unreadable_ = 0;
  Tally total_;
  uint64_t unlisted_ = 0;
};

bool Walk::wanted(const NameField& name) const {
  if (checking_) {
    if (is_temporary(name)) return false;
    for (const NameField& list : kListNames) {
      if (name_matches(list, name)) return true;
    }
    return false;
  }
  return name_matches(pattern_, name) && !is_temporary(name) && name.chars[0] != '-';
}

Listing Walk::list(const std::string& relative) const {
  Listing listing;
  int fd = ::open(host_path(relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    listing.error = errno;
    if (fd >= 0) ::close(fd);
    return listing;
  }
  listing.readable = true;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // hidden, and the directory itself and its parent
    unsigned char type = entry->d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      listing.subdirectories.emplace_back(name);
      continue;
    }
    if (listing.has_work || (type != DT_REG && type != DT_LNK)) continue;
    NameField field;
    if (!host_name_to_field(name, field) || !wanted(field)) continue;
    // A symbolic link to a regular file is a file as the run sees it.
    listing.has_work = fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
  }
  closedir(dir);
  std::sort(listing.subdirectories.begin(), listing.subdirectories.end());
  return listing;
}

bool Walk::next_directory(std::string& relative) {
  for (;;) {
    // Depth first: a directory, then each of its subdirectories with everything below it.
    if (!started_) {
      started_ = true;
      relative = ".";
    } else {
      while (!path_.empty() && path_.back().next == path_.back().subdirectories.size()) {
        path_.pop_back();
      }
      if (path_.empty()) return false;
      Frame& frame = path_.back();
      const std::string& name = frame.subdirectories[frame.next++];
      relative = frame.relative == "." ? name : frame.relative + "/" + name;
    }
    Listing listing = list(relative);
    if (!listing.readable) {
      fprintf(stderr, "tally: %s: cannot read the directory: %s\n", host_path(relative).c_str(),
              strerror(listing.error));
      ++unreadable_;
      continue;
    }
    path_.push_back(Frame{relative, std::move(listing.subdirectories), 0});
    if (listing.has_work) return true;
    ++passed_over_;
  }
}

[[noreturn]] void Walk::child(const std::string& relative, int console_fd, int report_fd) {
  HostOptions options = options_;
  options.current_directory = host_path(relative);
  // The framing writes the console text to the walk itself and closes the pipe as soon as the
  // run is over; the host platform's own console goes nowhere.
  options.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FrameOptions frame;
  frame.console_fd = console_fd;
  frame.quiet = options.quiet;
  frame.unlisted = options.unlisted;
  frame.skip_sign_on = true;
  frame.report_fd = report_fd;
  // The break signals stay blocked until the run's own handling of them is in place.
  HostPlatform* platform = new HostPlatform(options);
  FramedPlatform* framed = new FramedPlatform(*platform, frame);
  Run* run = new Run(*framed);
  framed->attach(*run);
  block_breaks(SIG_UNBLOCK);
  start_run(*run);
}

bool Walk::start(const std::string& relative, Job& job) {
  int console[2];
  int report[2];
  if (pipe2(console, O_CLOEXEC) != 0) {
    fprintf(stderr, "tally: %s: cannot start a run: %s\n", relative.c_str(), strerror(errno));
    failures_ = true;
    return false;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    fprintf(stderr, "tally: %s: cannot start a run: %s\n", relative.c_str(), strerror(errno));
    ::close(console[0]);
    ::close(console[1]);
    failures_ = true;
    return false;
  }
  block_breaks(SIG_BLOCK);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(console[0]);
    ::close(report[0]);
    child(relative, console[1], report[1]);
  }
  int fork_error = errno;
  block_breaks(SIG_UNBLOCK);
  ::close(console[1]);
  ::close(report[1]);
  if (pid < 0) {
    fprintf(stderr, "tally: %s: cannot start a run: %s\n", relative.c_str(), strerror(fork_error));
    ::close(console[0]);
    ::close(report[0]);
    failures_ = true;
    return false;
  }
  job = Job{relative, pid, console[0], report[0]};
  return true;
}

// Reads what is left of a pipe: into `held`, to standard output, or nowhere.
enum class Sink { kHold, kShow, kDrop };
void drain(int fd, Sink sink, std::string& held, const std::function<void()>& on_break) {
  char buffer[16384];
  for (;;) {
    if (g_walk_break != 0) on_break();
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (sink == Sink::kHold) held.append(buffer, static_cast<size_t>(n));
    if (sink == Sink::kShow) write_all(1, buffer, static_cast<size_t>(n));
  }
  ::close(fd);
}

bool read_report(int fd, RunReport& report) {
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof report;
}

int wait_for(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return wait_status;
}

void Walk::finish(Job& job) {
  ++done_;
  const std::string header = "==> " + job.relative + "\r\n";
  std::string held;  // quiet: the output is shown only if the directory was not clean
  if (!options_.quiet) {
    separate();
    out(header);
  }
  bool forwarded = false;
  drain(job.console_fd, options_.quiet ? Sink::kHold : Sink::kShow, held, [&] {
    if (!forwarded) kill(job.pid, SIGTERM);
    forwarded = true;
  });
  RunReport result;
  bool reported = read_report(job.report_fd, result);
  // A run that reported has ended its work; the end of its process (which the system may take a
  // while over, such as tearing down its watch of the directory) is waited for later.
  int wait_status = 0;
  if (reported) {
    ending_.push_back(job.pid);
    reap(false);
  } else {
    wait_status = wait_for(job.pid);
  }

  bool clean = reported && result.status == 0;
  if (options_.quiet && !clean) {
    separate();
    out(header);
    out(held);
  }
  if (!reported) {
    if (WIFSIGNALED(wait_status)) {
      fprintf(stderr, "tally: %s: the run was ended by signal %d\n", job.relative.c_str(),
              WTERMSIG(wait_status));
    } else {
      fprintf(stderr, "tally: %s: the run ended without its report\n", job.relative.c_str());
    }
    failures_ = true;
    return;
  }
  if (!clean) failures_ = true;
  total_.matched += result.tally.matched;
  total_.mismatched += result.tally.mismatched;
  total_.parse_failed += result.tally.parse_failed;
  total_.not_found += result.tally.not_found;
  unlisted_ += result.unlisted;
  if (result.broken) {
    broken_ = true;
    break_shown_ = true;
  }
}

void Walk::reap(bool all) {
  size_t kept = 0;
  for (pid_t pid : ending_) {
    if (all) {
      wait_for(pid);
    } else if (waitpid(pid, nullptr, WNOHANG) == 0) {
      ending_[kept++] = pid;
    }
  }
  ending_.resize(all ? 0 : kept);
}

void Walk::drop(Job& job) {
  kill(job.pid, SIGTERM);
  std::string ignored;
  drain(job.console_fd, Sink::kDrop, ignored, [] {});
  ::close(job.report_fd);
  wait_for(job.pid);
}

void Walk::show_total() {
  if (broken_ && !break_shown_) {
    separate();
    out("++ABORTED++");
  }
  separate();
  std::string text = "TOTAL: " + std::to_string(done_) + " directories";
  auto line = [&text](const char* label, uint64_t count) {
    text += "\r\n";
    text += label;
    text += std::to_string(count);
  };
  line("Quantity of file CRC that matched - ", total_.matched);
  line("Quantity of file CRC that did not match - ", total_.mismatched);
  line("Quantity of lines failed parse test - ", total_.parse_failed);
  if (options_.unlisted && checking_) line("Quantity of file(s) not in the list - ", unlisted_);
  line("Quantity of file(s) not found - ", total_.not_found);
  if (unreadable_ != 0) line("Directories that could not be read - ", unreadable_);
  line(checking_ ? "Directories passed over without a list - "
                 : "Directories passed over without a file to list - ",
       passed_over_);
  out(text);
}

int Walk::run() {
  out(sign_on_text());
  std::deque<Job> running;  // in walk order; the first is the one shown
  bool more = true;
  for (;;) {
    if (g_walk_break != 0) broken_ = true;
    while (!broken_ && more && running.size() < runs_at_once_) {
      std::string relative;
      more = next_directory(relative);
      Job job;
      if (more && start(relative, job)) running.push_back(job);
    }
    if (broken_ || running.empty()) break;
    finish(running.front());
    running.pop_front();
  }
  for (Job& job : running) drop(job);
  reap(true);
  if (g_walk_break != 0) broken_ = true;

  show_total();
  if (broken_ || done_ == 0) return kStatusAborted;
  if (failures_ || unreadable_ != 0) return kStatusFailures;
  return 0;
}

}  // namespace

[[noreturn]] void run_single(const HostOptions& options) {
  static HostPlatform platform(options);
  if (!options.quiet && !options.unlisted) {
    static Run run(platform);
    start_run(run);
  }
  FrameOptions frame;
  frame.quiet = options.quiet;
  frame.unlisted = options.unlisted;
  static FramedPlatform framed(platform, frame);
  static Run run(framed);
  framed.attach(run);
  start_run(run);
}

int run_tree(const HostOptions& options) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read from a run blocked in a break returns, so that the break is passed on.
  action.sa_handler = note_walk_break;
  for (int s : kBreakSignals) sigaction(s, &action, nullptr);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
  Walk walk(options);
  return walk.run();
}

}  // namespace tally
