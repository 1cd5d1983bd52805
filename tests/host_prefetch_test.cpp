// Small files read ahead: a file that changed after it was read ahead, and before the run came to
// it, is seen as it is when the run comes to it: gone, longer, shorter, rewritten in place,
// replaced, or unreadable. The same holds for the CRC the reading threads computed, which is
// also exactly the CRC the run computes itself.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checksum/crc.h"
#include "host_test_support.h"
#include "platform/posix/host_platform.h"
#include "platform/posix/host_prefetch.h"
#include "run/run_state.h"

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
std::string read_found(HostPlatform& platform, const SearchResult& found) {
  const std::string field = field_text(found.name);
  const std::string path = "@:" + field.substr(0, 8) + "." + field.substr(8);
  std::string line = field + " " + std::to_string(found.size) + " ";
  Handle handle;
  if (!platform.open_read(path.c_str(), handle)) return line + "open failed\n";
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

// The file CRC by its definition, a byte at a time: the bytes, then zero bytes to a whole record.
uint16_t defined_crc(const std::string& bytes) {
  FileCrc crc = 0;
  for (char c : bytes) crc = crc_step(crc, static_cast<uint8_t>(c));
  for (size_t n = bytes.size(); n % kRecordSize != 0; ++n) crc = crc_step(crc, 0);
  return crc;
}

std::string crc_text(uint16_t crc) {
  char text[8];
  snprintf(text, sizeof text, "%04X", crc);
  return text;
}

// A run over the host platform whose console text goes nowhere: for the CRCs it computes.
struct QuietRun {
  explicit QuietRun(const std::string& directory) {
    options.current_directory = directory;
    options.console_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    platform = std::make_unique<HostPlatform>(options);
    run = std::make_unique<Run>(*platform);
  }
  ~QuietRun() {
    run.reset();
    platform.reset();
    close(options.console_fd);
  }
  HostOptions options;
  std::unique_ptr<HostPlatform> platform;
  std::unique_ptr<Run> run;
};

// The same line as read_found, with the file's CRC where read_found has its bytes: the one the
// platform knew, if it did (then `served` is set), or else the one the run computes reading it.
std::string crc_found(Run& run, const SearchResult& found, bool& served) {
  const std::string line = field_text(found.name) + " " + std::to_string(found.size) + " ";
  uint16_t crc = 0;
  served = run.platform.known_crc(found.drive, found.name, found.size, crc);
  if (served) return line + crc_text(crc) + "\n";
  if (!crc_file(run, found.drive, found.name, found.size)) return line + "open failed\n";
  return line + crc_text(run.state.last_crc) + "\n";
}

// The same line for a file as it is now on disk, with its bytes or its CRC.
std::string expected_line(const TempDir& dir, const std::string& name, bool by_crc) {
  char field[kNameFieldLength + 1];
  snprintf(field, sizeof field, "%-8s   ", name.c_str());
  struct stat st;
  if (stat((dir / name).c_str(), &st) != 0) return "";
  std::string line = std::string(field) + " " + std::to_string(st.st_size) + " ";
  if ((st.st_mode & S_IRUSR) == 0) return line + "open failed\n";
  const std::string bytes = dir.read(name);
  return line + (by_crc ? crc_text(defined_crc(bytes)) : digest(bytes)) + "\n";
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
  struct stat before;                                        // rewritten at the same size and
  if (stat((dir / "F10").c_str(), &before) == 0) {           // with its old modification time
    std::string other = contents_of(10, 3000);
    other[0] = '#';
    dir.write("F10", other);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    utimensat(AT_FDCWD, (dir / "F10").c_str(), times, 0);
  }
}

// Runs a make-like search ("F*") or a check-like one (each name found on its own) over the
// files, changing some of them once the run has come to the third and the files after it were
// read ahead. Returns what the run saw (each file's bytes, or with `by_crc` its CRC), then what
// is on disk at the end, then the files served from what was read ahead (their copy, or with
// `by_crc` their CRC), separated by "=====".
std::string run_scenario(bool by_name, bool by_crc) {
  TempDir dir;
  for (int i = 0; i < kFiles; ++i) dir.write(file_name(i), contents_of(i, 3000));
  // Only files settled for a while are handed out from what was read ahead.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kPrefetchSettledNanoseconds) +
                              std::chrono::milliseconds(200));
  QuietRun quiet(dir.path());
  HostPlatform& platform = *quiet.platform;
  std::string served_names;
  auto read_found = [&](HostPlatform& platform, const SearchResult& found) {
    if (!by_crc) {
      // Served from the copy read ahead: counted by the source as the file is opened.
      const size_t copies_before = platform.posix_source().copies_served();
      std::string line = tally::read_found(platform, found);
      if (platform.posix_source().copies_served() != copies_before) {
        served_names += field_text(found.name) + "\n";
      }
      return line;
    }
    bool served = false;
    std::string line = crc_found(*quiet.run, found, served);
    if (served) served_names += field_text(found.name) + "\n";
    return line;
  };
  std::string seen;
  SearchRecord record{};
  SearchResult found;
  int reached = 0;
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
        seen += read_found(platform, found);
      } else {
        seen += "not found " + file_name(i) + "\n";
      }
      pause_and_change();
    }
  } else {
    record.spec = spec_of("F*");
    for (bool more = platform.find_first(record, found); more;
         more = platform.find_next(record, found)) {
      seen += read_found(platform, found);
      pause_and_change();
    }
  }
  std::string on_disk;
  for (int i = 0; i < kFiles; ++i) {
    std::string line = expected_line(dir, file_name(i), by_crc);
    if (line.empty() && by_name) line = "not found " + file_name(i) + "\n";
    on_disk += line;
  }
  return seen + "=====\n" + on_disk + "=====\n" + served_names;
}

// Runs the scenario in a child process: as root, as nobody, so that the unreadable file is
// unreadable. The child's transcript comes back through a pipe.
std::string run_in_child(bool by_name, bool by_crc) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    std::string transcript = run_scenario(by_name, by_crc);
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

// The run's transcript in its three parts: what the run saw, what is on disk, the files whose CRC
// was known.
struct Transcript {
  std::string seen, on_disk, served;
};

Transcript split_transcript(const std::string& transcript) {
  const size_t first = transcript.find("=====\n");
  const size_t second = first == std::string::npos ? first : transcript.find("=====\n", first + 6);
  if (second == std::string::npos) {
    ADD_FAILURE() << transcript;
    return {};
  }
  return {transcript.substr(0, first), transcript.substr(first + 6, second - first - 6),
          transcript.substr(second + 6)};
}

TEST(HostPrefetch, FilesChangedAfterTheyWereReadAheadAreSeenAsTheyAreWhenReached) {
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "each name found on its own" : "one search over the pattern");
    const Transcript transcript = split_transcript(run_in_child(by_name, false));
    const std::string& on_disk = transcript.on_disk;
    EXPECT_EQ(transcript.seen, on_disk);
    // The files the changes left alone, reached long after they were read ahead, were served
    // from the copy: otherwise the test would only show that the program reads files itself.
    EXPECT_FALSE(transcript.served.empty());
    // The changes took place before the run came to the files.
    EXPECT_NE(on_disk.find("F04         3005 "), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find("F05         1000 "), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find("F07         3000 open failed\n"), std::string::npos) << on_disk;
    EXPECT_EQ(on_disk.find("F08         "), std::string::npos) << on_disk;
  }
}

// The CRCs the threads computed are served only for files still unchanged: a file grown, shrunk,
// rewritten (also at the same size and time), replaced, made unreadable or gone since is read
// again, and its CRC is the one of what it holds now.
TEST(HostPrefetch, CrcsOfFilesChangedAfterTheyWereComputedAreComputedAgain) {
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "each name found on its own" : "one search over the pattern");
    const Transcript transcript = split_transcript(run_in_child(by_name, true));
    EXPECT_EQ(transcript.seen, transcript.on_disk);
    // Some files were served their CRC: those not changed.
    EXPECT_FALSE(transcript.served.empty());
    for (const char* changed : {"F04", "F05", "F06", "F07", "F08", "F09", "F10"}) {
      EXPECT_EQ(transcript.served.find(changed), std::string::npos) << transcript.served;
    }
  }
}

// The CRC a thread computed is the one the run computes itself, reading the file, at every size
// around a record, the run's file buffer and the largest file read ahead; files larger than that
// are not read ahead and the run reads them.
TEST(HostPrefetch, ACrcComputedAheadIsTheRunsOwnAroundRecordAndBufferSizes) {
  const std::vector<size_t> sizes = {0,
                                     1,
                                     kRecordSize - 1,
                                     kRecordSize,
                                     kRecordSize + 1,
                                     kFileBufferSize - 1,
                                     kFileBufferSize,
                                     kFileBufferSize + 1,
                                     kPrefetchMaxFile - 1,
                                     kPrefetchMaxFile,
                                     kPrefetchMaxFile + 1};
  TempDir dir;
  // Two files first: reading ahead starts once the run has gone from one file to the next.
  dir.write("A0", "first");
  dir.write("A1", "second");
  for (size_t i = 0; i < sizes.size(); ++i) {
    dir.write("S" + std::to_string(10 + i), contents_of(static_cast<int>(i), sizes[i]));
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(kPrefetchSettledNanoseconds) +
                              std::chrono::milliseconds(200));
  QuietRun quiet(dir.path());
  tally::Run& run = *quiet.run;
  SearchRecord record{};
  record.spec = spec_of("*");
  SearchResult found;
  size_t at = 0;
  for (bool more = run.platform.find_first(record, found); more;
       more = run.platform.find_next(record, found)) {
    const std::string name = field_text(found.name);
    SCOPED_TRACE(name);
    uint16_t known = 0;
    const bool served = run.platform.known_crc(found.drive, found.name, found.size, known);
    // Then the run's own: the file is read, as nothing is served twice.
    ASSERT_TRUE(crc_file(run, found.drive, found.name, found.size));
    if (name[0] == 'S') {
      ASSERT_LT(at, sizes.size());
      SCOPED_TRACE(sizes[at]);
      EXPECT_EQ(found.size, sizes[at]);
      EXPECT_EQ(run.state.last_crc, defined_crc(contents_of(static_cast<int>(at), sizes[at])));
      EXPECT_EQ(served, sizes[at] <= kPrefetchMaxFile);
      if (served) {
        EXPECT_EQ(crc_text(known), crc_text(run.state.last_crc));
      }
      ++at;
    }
    // Time for the threads to read the files queued after this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(at, sizes.size());
}

// The threads and the program's own thread race for the same slots: files are queued a window
// at a time and taken, at once or a moment later, in order, some passed over, so that a take
// meets files queued, being read (where the taker reads the next one itself meanwhile) and
// read. Whatever a take hands out must be exactly that file's bytes and their CRC, whichever
// thread read it.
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
            EXPECT_EQ(crc_text(file.crc),
                      crc_text(defined_crc(contents_of(i, static_cast<size_t>(i) * 37 % 9000))));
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

// A walk says which directory comes next: the files there are read ahead once those of the run
// under way are all under way, and the walk's own open of that directory is given the directory
// opened ahead, so that its run takes them from the copy. A file changed after it was read ahead
// is read as it is when its run comes to it.
TEST(HostPrefetch, TheWalksNextDirectoryIsReadAheadAndChangedFilesAreReadAgain) {
  TempDir top;
  ASSERT_EQ(mkdir((top / "A").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top / "B").c_str(), 0755), 0);
  for (int i = 0; i < 4; ++i) top.write("A/" + file_name(i), contents_of(i, 3000));
  for (int i = 0; i < 6; ++i) top.write("B/" + file_name(i), contents_of(10 + i, 3000));
  std::this_thread::sleep_for(std::chrono::nanoseconds(kPrefetchSettledNanoseconds) +
                              std::chrono::milliseconds(200));
  NameField all;
  memset(all.chars, '?', kNameFieldLength);
  PosixSource source;
  SourceError error;
  const int start = source.open_directory(top.path(), error);
  ASSERT_GE(start, 0);
  // Reads every file of the directory in index order, as a run over "*.*" does: what it read,
  // and whether its first file was served from the copy read ahead.
  auto run = [&](int directory, std::string& seen) {
    DirectoryIndex index(source, directory);
    EXPECT_TRUE(index.refresh());
    bool first_served = false;
    for (size_t at = 0; at < index.entries().size(); ++at) {
      const std::string name = index.entries()[at].host_name;
      source.found(index, at, all);
      const size_t before = source.copies_served();
      SourceFile file;
      FileFacts facts;
      EXPECT_TRUE(source.open_file(directory, name, ReadKind::kExamine, file, facts, error));
      source.will_read(file, facts.size);
      if (at == 0) first_served = source.copies_served() != before;
      uint8_t buffer[8192];
      std::string bytes;
      for (int64_t n; (n = source.read(file, buffer, sizeof buffer, error)) > 0;) {
        bytes.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
      }
      EXPECT_TRUE(source.close_file(file, error));
      seen += name + " " + bytes + "\n";
    }
    return first_served;
  };
  const int a = source.open_subdirectory(start, "A", error);
  ASSERT_GE(a, 0);
  source.next_directory(start, "B", all);
  std::string seen_a;
  run(a, seen_a);
  // Time for the threads to read B's first files; then one of them changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string changed = contents_of(11, 3000);
  changed[0] = '#';
  top.write("B/" + file_name(1), changed);
  source.close_directory(a);
  const int b = source.open_subdirectory(start, "B", error);
  ASSERT_GE(b, 0);
  std::string seen_b;
  const bool first_served = run(b, seen_b);
  std::string on_disk;
  for (int i = 0; i < 6; ++i) on_disk += file_name(i) + " " + top.read("B/" + file_name(i)) + "\n";
  EXPECT_EQ(seen_b, on_disk);
  // B's first file was read ahead during A's run: with no reading ahead across directories, a
  // run's first file is always read by the run itself, as nothing guessed it would come.
  EXPECT_TRUE(first_served);
  source.close_directory(b);
  source.close_directory(start);
}

}  // namespace
}  // namespace tally
