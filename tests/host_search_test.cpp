// The DOS view of host directories through find first / find next: which entries are DOS files,
// their order, pattern matching, drives, and a search resumed the way the logic resumes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "platform/posix/host_platform.h"

namespace tally {
namespace {

using Names = std::vector<std::string>;

class HostSearch : public ::testing::Test {
 protected:
  HostOptions options() const {
    HostOptions o;
    o.current_directory = dir_.path();
    return o;
  }

  // Every match of `pattern`, found with find first and then find next on one record.
  static Names search(HostPlatform& platform, const char* pattern) {
    Names names;
    SearchRecord record{spec_of(pattern), 0};
    SearchResult found;
    for (bool more = platform.find_first(record, found); more;
         more = platform.find_next(record, found)) {
      names.push_back(field_text(found.name));
    }
    return names;
  }

  // Every match of `pattern`, resumed after each match as the logic does it: a find first of the
  // name returned last, then a find next with the pattern. `between` runs after each match.
  template <typename Between>
  static Names resumed_search(HostPlatform& platform, const char* pattern, Between between) {
    Names names;
    const FileSpec saved = spec_of(pattern);
    SearchRecord record{saved, 0};
    SearchResult found;
    bool more = platform.find_first(record, found);
    while (more) {
      names.push_back(field_text(found.name));
      between(found);
      record.spec = FileSpec{saved.drive, found.name};
      platform.find_first(record, found);
      record.spec = saved;
      more = platform.find_next(record, found);
    }
    return names;
  }

  void make_file(const std::string& name, const std::string& contents = "") const {
    dir_.write(name, contents);
  }

  TempDir dir_;
};

TEST_F(HostSearch, WhichHostEntriesAreDosFiles) {
  make_file("readme.txt", "r");
  make_file("Mixed.C");
  make_file("NOEXT");
  make_file("$A-B~1.$$$");
  make_file("{X}'!.#%&");
  make_file("@^_`().()");
  make_file("12345678.123");
  make_file("toolongname.txt");
  make_file("a.text");
  make_file(".hidden");
  make_file(".TXT");
  make_file("dot.");
  make_file("a b.txt");
  make_file("a+b.txt");
  make_file("a.b.c");
  make_file("caf\xc3\xa9.txt");
  make_file("tab\t.txt");
  mkdir((dir_ / "SUBDIR").c_str(), 0755);
  mkdir((dir_ / "DIR.EXT").c_str(), 0755);
  symlink("readme.txt", (dir_ / "link.txt").c_str());
  symlink("missing.txt", (dir_ / "dead.txt").c_str());
  symlink("SUBDIR", (dir_ / "dirlink").c_str());
  mkfifo((dir_ / "pipe").c_str(), 0644);

  HostPlatform platform(options());
  EXPECT_EQ(search(platform, "*.*"), (Names{
                                         "$A-B~1  $$$",
                                         "12345678123",
                                         "@^_`()  () ",
                                         "LINK    TXT",
                                         "MIXED   C  ",
                                         "NOEXT      ",
                                         "README  TXT",
                                         "{X}'!   #%&",
                                     }));
}

TEST_F(HostSearch, CaseVariantsShowAsTheFirstInByteOrder) {
  make_file("abc.txt", "lower");
  make_file("Abc.TXT", "mixed");
  make_file("ABC.txt", "upper");
  HostPlatform platform(options());
  EXPECT_EQ(search(platform, "*.*"), Names{"ABC     TXT"});
  Handle handle;
  ASSERT_TRUE(platform.open_read("@:abc     .txt", handle));
  uint8_t buffer[16];
  ReadResult r = platform.read(handle, buffer, sizeof buffer);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.count), "upper");
  EXPECT_TRUE(platform.close(handle));
}

TEST_F(HostSearch, DirectoryOrderIsNameFieldOrder) {
  for (const char* name : {"B", "ab", "A.Z", "A!", "a", "A.A", "Z.Z", "0"}) make_file(name);
  HostPlatform platform(options());
  EXPECT_EQ(search(platform, "*.*"), (Names{
                                         "0          ",
                                         "A          ",
                                         "A       A  ",
                                         "A       Z  ",
                                         "A!         ",
                                         "AB         ",
                                         "B          ",
                                         "Z       Z  ",
                                     }));
}

TEST_F(HostSearch, PatternsMatchLikeDos) {
  for (const char* name : {"A", "A.Z", "AB", "AB.TXT", "readme.txt", "README.DOC", "x.tx"}) {
    make_file(name);
  }
  struct Case {
    const char* pattern;
    Names expected;
  };
  const Case cases[] = {
      {"*.*", {"A          ", "A       Z  ", "AB         ", "AB      TXT", "README  DOC",
               "README  TXT", "X       TX "}},
      {"*.txt", {"AB      TXT", "README  TXT"}},
      {"readme.txt", {"README  TXT"}},
      {"ReadMe.*", {"README  DOC", "README  TXT"}},
      {"?", {"A          "}},
      {"A*", {"A          ", "AB         "}},
      {"*.", {"A          ", "AB         "}},
      {"A.?", {"A          ", "A       Z  "}},
      {"*.TX?", {"AB      TXT", "README  TXT", "X       TX "}},
      {"*.TX", {"X       TX "}},
      {"R?????", {}},
      {"R?????.*", {"README  DOC", "README  TXT"}},
      {"nothing.*", {}},
      {"nothing", {}},
  };
  HostPlatform platform(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(search(platform, c.pattern), c.expected);
  }
}

TEST_F(HostSearch, DrivesAreMappedDirectories) {
  TempDir other;
  other.write("other.dat", "12345");
  make_file("here.dat");
  HostOptions o = options();
  o.drive_directories[1] = other.path();
  HostPlatform platform(o);

  EXPECT_EQ(search(platform, "*.*"), Names{"HERE    DAT"});
  EXPECT_EQ(search(platform, "b:*.*"), Names{"OTHER   DAT"});
  EXPECT_EQ(search(platform, "a:*.*"), Names{});
  EXPECT_EQ(search(platform, "c:other.dat"), Names{});

  SearchRecord record{spec_of("B:OTHER.DAT"), 0};
  SearchResult found;
  ASSERT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(found.drive, 2);
  EXPECT_EQ(found.size, 5u);

  Handle handle;
  EXPECT_TRUE(platform.open_read("B:OTHER   .DAT", handle));
  EXPECT_TRUE(platform.close(handle));
  EXPECT_FALSE(platform.open_read("A:OTHER   .DAT", handle));
  EXPECT_FALSE(platform.open_read("@:OTHER   .DAT", handle));
}

TEST_F(HostSearch, ResumedSearchReturnsEachFileOnceWhileFilesAreRead) {
  const Names names{"F1", "F2", "F3", "F4", "F5"};
  for (const std::string& name : names) make_file(name, "contents of " + name);
  HostPlatform platform(options());
  std::string read_back;
  Names found = resumed_search(platform, "F*", [&](const SearchResult& result) {
    std::string path = "@:" + field_text(result.name).insert(kNameLength, ".");
    Handle handle;
    ASSERT_TRUE(platform.open_read(path.c_str(), handle)) << path;
    uint8_t buffer[64];
    ReadResult r = platform.read(handle, buffer, sizeof buffer);
    ASSERT_TRUE(r.ok);
    read_back.append(reinterpret_cast<char*>(buffer), r.count).append(";");
    EXPECT_TRUE(platform.close(handle));
  });
  EXPECT_EQ(found, (Names{"F1         ", "F2         ", "F3         ", "F4         ",
                          "F5         "}));
  EXPECT_EQ(read_back, "contents of F1;contents of F2;contents of F3;contents of F4;contents of F5;");
}

TEST_F(HostSearch, ResumedSearchGoesOnWhereAVanishedEntryWouldSort) {
  for (const char* name : {"A1", "A2", "A3", "A4"}) make_file(name);
  HostPlatform platform(options());
  Names found = resumed_search(platform, "A*", [&](const SearchResult& result) {
    // Another program removes the file just returned, and the one after the second.
    if (field_text(result.name) == "A2         ") {
      unlink((dir_ / "A2").c_str());
      unlink((dir_ / "A3").c_str());
    }
  });
  EXPECT_EQ(found, (Names{"A1         ", "A2         ", "A4         "}));
}

TEST_F(HostSearch, ExactFindFirstThatMissesLeavesFindNextWhereTheNameWouldSort) {
  for (const char* name : {"B", "D", "F"}) make_file(name);
  HostPlatform platform(options());
  SearchRecord record{spec_of("C"), 0};
  SearchResult found;
  EXPECT_FALSE(platform.find_first(record, found));
  record.spec = spec_of("*.*");
  ASSERT_TRUE(platform.find_next(record, found));
  EXPECT_EQ(field_text(found.name), "D          ");
  ASSERT_TRUE(platform.find_next(record, found));
  EXPECT_EQ(field_text(found.name), "F          ");
  EXPECT_FALSE(platform.find_next(record, found));
  EXPECT_FALSE(platform.find_next(record, found));
}

TEST_F(HostSearch, FindFirstOfTheLastNameThenFindNextEndsTheSearch) {
  for (const char* name : {"A", "B"}) make_file(name);
  HostPlatform platform(options());
  SearchRecord record{spec_of("B"), 0};
  SearchResult found;
  ASSERT_TRUE(platform.find_first(record, found));
  record.spec = spec_of("*.*");
  EXPECT_FALSE(platform.find_next(record, found));
}

TEST_F(HostSearch, IndexIsReadAgainAfterChanges) {
  make_file("ONE.TXT");
  HostPlatform platform(options());
  EXPECT_EQ(search(platform, "*.*"), Names{"ONE     TXT"});

  Handle handle;
  ASSERT_TRUE(platform.create("TALYLIST.$$$", handle));
  ASSERT_TRUE(platform.close(handle));
  EXPECT_EQ(search(platform, "*.*"), (Names{"ONE     TXT", "TALYLIST$$$"}));

  NameField crc_name = spec_of("TALYLIST.CRC").name;
  ASSERT_EQ(platform.replace_file(spec_of("TALYLIST.$$$"), crc_name), ReplaceResult::kReplaced);
  EXPECT_EQ(search(platform, "*.*"), (Names{"ONE     TXT", "TALYLISTCRC"}));

  ASSERT_TRUE(platform.delete_path("ONE.TXT"));
  EXPECT_EQ(search(platform, "*.*"), Names{"TALYLISTCRC"});

  // Changes made by another program show at the next find first.
  make_file("two.txt");
  EXPECT_EQ(search(platform, "*.*"), (Names{"TALYLISTCRC", "TWO     TXT"}));
  unlink((dir_ / "TALYLIST.CRC").c_str());
  EXPECT_EQ(search(platform, "*.*"), Names{"TWO     TXT"});
}

// A directory that has not changed for a while is watched through its timestamps until it
// changes: another program's changes still show at the next find, the first one and those that
// follow it at once, within one tick of the file system's clock.
TEST_F(HostSearch, AQuietDirectoryIsReadAgainAfterAnotherProgramsChanges) {
  make_file("ONE.TXT");
  make_file("THREE.TXT");
  // Longer than the tick within which the index cannot trust a directory's timestamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  HostPlatform platform(options());
  EXPECT_EQ(search(platform, "*.*"), (Names{"ONE     TXT", "THREE   TXT"}));
  EXPECT_EQ(search(platform, "*.*"), (Names{"ONE     TXT", "THREE   TXT"}));
  make_file("two.txt");
  EXPECT_EQ(search(platform, "*.*"), (Names{"ONE     TXT", "THREE   TXT", "TWO     TXT"}));
  unlink((dir_ / "ONE.TXT").c_str());
  EXPECT_EQ(search(platform, "*.*"), (Names{"THREE   TXT", "TWO     TXT"}));
  rename((dir_ / "THREE.TXT").c_str(), (dir_ / "FOUR.TXT").c_str());
  EXPECT_EQ(search(platform, "*.*"), (Names{"FOUR    TXT", "TWO     TXT"}));
}

// A directory read within one tick of its timestamps after it changed may change again unseen by
// them: the index has the system report its changes from that read on. The tick is the file
// system's: a few milliseconds where timestamps have fractions of a second, two seconds where
// they are whole seconds (as FAT keeps them, shown here by a modification time set without a
// fraction). Read 300 ms after the change, one directory is in its tick, the other is not.
TEST(DirectoryIndexTimestamps, ADirectoryReadWithinItsTimestampsTickIsWatched) {
#ifndef __linux__
  GTEST_SKIP() << "the system reports no directory changes here: the timestamps alone tell";
#endif
  struct Case {
    const char* name;
    bool whole_seconds;
    bool watched;
  };
  const Case cases[] = {
      {"timestamps of whole seconds", true, true},
      {"timestamps with fractions of a second", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("A.TXT", "a");
    if (c.whole_seconds) {
      struct timespec now;
      ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
      const struct timespec times[2] = {{now.tv_sec, 0}, {now.tv_sec, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DirectoryWatch watch(fd);  // closes it
    watch.before_listing();
    EXPECT_EQ(watch.watching(), c.watched);
  }
}

// Every watched directory's reports come through one watcher of the process: a change shows in
// the watches of its own directory only, and a directory opened twice stays watched until both
// are closed. A make walk closes a watch in every directory it writes a list in.
TEST(DirectoryIndexTimestamps, WatchedDirectoriesShareOneWatcherWithoutMixingTheirReports) {
#ifndef __linux__
  GTEST_SKIP() << "the system reports no directory changes here: the timestamps alone tell";
#endif
  TempDir a;
  TempDir b;
  // Timestamps of whole seconds, just set: racy at the listing, so each directory is watched.
  auto watched = [](TempDir& dir) {
    struct timespec now;
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    const struct timespec times[2] = {{now.tv_sec, 0}, {now.tv_sec, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
    auto watch = std::make_unique<DirectoryWatch>(
        open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    watch->before_listing();
    EXPECT_TRUE(watch->watching());
    return watch;
  };
  std::unique_ptr<DirectoryWatch> first_of_a = watched(a);
  std::unique_ptr<DirectoryWatch> second_of_a = watched(a);
  std::unique_ptr<DirectoryWatch> of_b = watched(b);
  EXPECT_FALSE(first_of_a->changed());
  EXPECT_FALSE(of_b->changed());

  a.write("NEW.TXT", "n");
  EXPECT_TRUE(first_of_a->changed());
  EXPECT_TRUE(second_of_a->changed());
  EXPECT_FALSE(of_b->changed());
  EXPECT_FALSE(first_of_a->changed());  // each report is taken once

  first_of_a.reset();
  unlink((a / "NEW.TXT").c_str());
  EXPECT_TRUE(second_of_a->changed());
  EXPECT_FALSE(second_of_a->changed());
  a.write("AGAIN.TXT", "a");
  EXPECT_TRUE(second_of_a->changed());
  EXPECT_FALSE(of_b->changed());
  b.write("OTHER.TXT", "o");
  EXPECT_TRUE(of_b->changed());
  EXPECT_FALSE(second_of_a->changed());
}

TEST_F(HostSearch, FileOverFourGibibytesHasItsSixtyFourBitSize) {
  const uint64_t size = (uint64_t{1} << 32) + 1;
  int fd = open((dir_ / "big.dat").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
  HostPlatform platform(options());
  SearchRecord record{spec_of("BIG.DAT"), 0};
  SearchResult found;
  ASSERT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(found.size, size);
  record.spec = spec_of("*.*");
  ASSERT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(found.size, size);
}

TEST_F(HostSearch, SizeIsLookedUpOncePerReadOfTheDirectory) {
  // A resumed search finds each file twice; its size is looked up at the first find only. A file's
  // CRC is read to its end whatever size the find reported.
  make_file("GROWS.LOG", "12");
  HostPlatform platform(options());
  SearchRecord record{spec_of("GROWS.LOG"), 0};
  SearchResult found;
  ASSERT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(found.size, 2u);
  make_file("GROWS.LOG", "1234567");
  ASSERT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(found.size, 2u);
  // Once the directory changed and was read again, the size is looked up again.
  make_file("OTHER.TXT", "x");
  ASSERT_TRUE(platform.find_first(record, found));
  EXPECT_EQ(found.size, 7u);
}

}  // namespace
}  // namespace tally
