// Small files read ahead: a file that changed after it was read ahead, and before the run came to
// it, is seen as it is when the run comes to it: gone, longer, shorter, rewritten in place,
// replaced, or unreadable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "platform/posix/host_platform.h"
#include "platform/posix/host_prefetch.h"

namespace tally {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kFiles = 16;

std::string file_name(int i) {
  char name[8];
  snprintf(name, sizeof name, "F%02d", i);
  return name;
}

std::string contents_of(int i, size_t size) {
  std::string data(size, '\0');
  for (size_t k = 0; k < size; ++k) data[k] = static_cast<char>('a' + (k * 7 + static_cast<size_t>(i)) % 26);
  return data;
}

// A short stand-in for a file's bytes, so that a failure shows lines, not whole files.
std::string digest(const std::string& bytes) {
  char text[32];
  snprintf(text, sizeof text, "%016zx", std::hash<std::string>()(bytes));
  return text;
}

// One line per file the run comes to: its name, the size its find gave and what reading it gave.
// Counts in `served` the files served whole from what was read ahead.
std::string read_found(HostPlatform& platform, const SearchResult& found, int& served) {
  const std::string field = field_text(found.name);
  const std::string path = "@:" + field.substr(0, 8) + "." + field.substr(8);
  std::string line = field + " " + std::to_string(found.size) + " ";
  Handle handle;
  const size_t served_before = platform.posix_source().copies_served();
  if (!platform.open_read(path.c_str(), handle)) return line + "open failed\n";
  served += static_cast<int>(platform.posix_source().copies_served() - served_before);
  uint8_t buffer[1000];
  std::string bytes;
  for (;;) {
    ReadView got = platform.read_in_place(handle, buffer, sizeof buffer);
    if (!got.ok) {
      platform.close(handle);
      return line + "read failed\n";
    }
    if (got.count == 0) break;
    bytes.append(reinterpret_cast<const char*>(got.data), got.count);
  }
  platform.close(handle);
  return line + digest(bytes) + "\n";
}

// The same line for a file as it is now on disk.
std::string expected_line(const TempDir& dir, const std::string& name) {
  char field[kNameFieldLength + 1];
  snprintf(field, sizeof field, "%-8s   ", name.c_str());
  struct stat st;
  if (stat((dir / name).c_str(), &st) != 0) return "";
  std::string line = std::string(field) + " " + std::to_string(st.st_size) + " ";
  if ((st.st_mode & S_IRUSR) == 0) return line + "open failed\n";
  return line + digest(dir.read(name)) + "\n";
}

// The changes, made to the files the run has not come to yet.
void change_files(const TempDir& dir) {
  dir.write("F04", contents_of(4, 3000) + "grown");          // longer
  truncate((dir / "F05").c_str(), 1000);                     // shorter
  std::string same_size = contents_of(6, 3000);
  same_size[1500] = '#';
  int fd = open((dir / "F06").c_str(), O_WRONLY);             // rewritten in place, same size
  if (fd >= 0) {
    ssize_t n = pwrite(fd, same_size.data(), same_size.size(), 0);
    (void)n;
    close(fd);
  }
  chmod((dir / "F07").c_str(), 0);                           // unreadable
  unlink((dir / "F08").c_str());                             // gone
  dir.write("NEW", contents_of(99, 3000));                   // replaced by another file
  rename((dir / "NEW").c_str(), (dir / "F09").c_str());
}

// Runs a make-like search ("F*") or a check-like one (each name found on its own) over the
// files, changing some of them once the run has come to the third and the files after it were
// read ahead. Returns what the run saw, then what is on disk at the end, then how many files were
// served from what was read ahead, separated by "=====".
std::string run_scenario(bool by_name) {
  TempDir dir;
  for (int i = 0; i < kFiles; ++i) dir.write(file_name(i), contents_of(i, 3000));
  // Only files settled for a while are handed out from what was read ahead.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kPrefetchSettledNanoseconds) +
                              std::chrono::milliseconds(200));
  HostOptions options;
  options.current_directory = dir.path();
  HostPlatform platform(options);
  std::string seen;
  SearchRecord record{};
  SearchResult found;
  int reached = 0;
  int served = 0;
  auto pause_and_change = [&] {
    if (++reached != 3) return;
    // Time for the threads to read the files after this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    change_files(dir);
  };
  if (by_name) {
    for (int i = 0; i < kFiles; ++i) {
      record.spec = spec_of(file_name(i).c_str());
      if (platform.find_first(record, found)) {
        seen += read_found(platform, found, served);
      } else {
        seen += "not found " + file_name(i) + "\n";
      }
      pause_and_change();
    }
  } else {
    record.spec = spec_of("F*");
    for (bool more = platform.find_first(record, found); more;
         more = platform.find_next(record, found)) {
      seen += read_found(platform, found, served);
      pause_and_change();
    }
  }
  std::string on_disk;
  for (int i = 0; i < kFiles; ++i) {
    std::string line = expected_line(dir, file_name(i));
    if (line.empty() && by_name) line = "not found " + file_name(i) + "\n";
    on_disk += line;
  }
  return seen + "=====\n" + on_disk + "=====\n" + std::to_string(served);
}

// Runs the scenario in a child process: as root, as nobody, so that the unreadable file is
// unreadable. The child's transcript comes back through a pipe.
std::string run_in_child(bool by_name) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    std::string transcript = run_scenario(by_name);
    size_t done = 0;
    while (done < transcript.size()) {
      ssize_t n = write(out[1], transcript.data() + done, transcript.size() - done);
      if (n <= 0) _exit(125);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  std::string transcript;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) transcript.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(status);
  }
  return transcript;
}

TEST(HostPrefetch, FilesChangedAfterTheyWereReadAheadAreSeenAsTheyAreWhenReached) {
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "each name found on its own" : "one search over the pattern");
    const std::string transcript = run_in_child(by_name);
    const size_t split = transcript.find("=====\n");
    ASSERT_NE(split, std::string::npos) << transcript;
    const size_t split_served = transcript.find("=====\n", split + 6);
    ASSERT_NE(split_served, std::string::npos) << transcript;
    const std::string seen = transcript.substr(0, split);
    const std::string on_disk = transcript.substr(split + 6, split_served - split - 6);
    const int served = std::stoi(transcript.substr(split_served + 6));
    EXPECT_EQ(seen, on_disk);
    // The files the changes left alone, reached long after they were read ahead, were served
    // from the copy: otherwise the test would only show that the program reads files itself.
    EXPECT_GE(served, 1);
    // The changes took place before the run came to the files.
    EXPECT_NE(on_disk.find("F04         3005 "), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find("F05         1000 "), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find("F07         3000 open failed\n"), std::string::npos) << on_disk;
    EXPECT_EQ(on_disk.find("F08         "), std::string::npos) << on_disk;
  }
}

// The threads and the program's own thread race for the same slots: files are queued a window
// at a time and taken, at once or a moment later, in order, some passed over, so that a take
// meets files queued, being read (where the taker reads the next one itself meanwhile) and
// read. Whatever a take hands out must be exactly that file's bytes, whichever thread read it.
TEST(HostPrefetch, EveryFileTakenHoldsItsOwnBytesWhoeverReadIt) {
  constexpr int kMany = 400;
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < kMany; ++i) {
    char name[8];
    snprintf(name, sizeof name, "G%03d", i);
    names.push_back(name);
    dir.write(name, contents_of(i, static_cast<size_t>(i) * 37 % 9000));
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(kPrefetchSettledNanoseconds) +
                              std::chrono::milliseconds(200));
  const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  int taken = 0, read_here = 0;
  {
    Prefetch prefetch;
    PrefetchedFile file;
    for (int first = 0; first < kMany; first += static_cast<int>(kPrefetchSlots)) {
      const int last = std::min(kMany, first + static_cast<int>(kPrefetchSlots));
      std::vector<const std::string*> batch;
      for (int i = first; i < last; ++i) batch.push_back(&names[static_cast<size_t>(i)]);
      ASSERT_EQ(prefetch.add(dir_fd, batch.data(), batch.size()), batch.size());
      prefetch.wake();
      // Every other window, the threads get a head start: most files are read when taken. In
      // the others, the taker keeps pace with the threads, as a run that computes does.
      const bool head_start = first / static_cast<int>(kPrefetchSlots) % 2 == 1;
      if (head_start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (int i = first; i < last; ++i) {
        if (!head_start) std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 10));
        // Passed over: dropped by the take of a later file.
        if (i % 7 == 3 && i + 1 < last) continue;
        SCOPED_TRACE(names[static_cast<size_t>(i)]);
        switch (prefetch.take(dir_fd, names[static_cast<size_t>(i)], file)) {
          case Prefetch::Taken::kTaken:
            ++taken;
            EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()),
                      contents_of(i, static_cast<size_t>(i) * 37 % 9000));
            EXPECT_EQ(static_cast<size_t>(file.status.st_size), file.bytes.size());
            break;
          case Prefetch::Taken::kReadHere:
            ++read_here;
            break;
          case Prefetch::Taken::kNotQueued:
            ADD_FAILURE() << "a queued file was not found";
            break;
        }
      }
      // A file passed over while a thread read it is let go once that read ends.
      for (int wait = 0; prefetch.held() != 0 && wait < 2000; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(prefetch.held(), 0u);
    }
  }
  close(dir_fd);
  EXPECT_GT(taken, 0) << read_here << " files were left to the caller";
}

}  // namespace
}  // namespace tally
