// Files on the host platform: create, buffered writes and their error codes, close, delete,
// replace, record reads and handle reads, and what open_read refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "host_test_support.h"
#include "platform/posix/host_platform.h"

namespace tally {
namespace {

// Each test gets a fresh TempDir, and options() makes it the platform's current directory, so
// every bare or "@:" name the tests pass resolves inside it.
class HostFiles : public ::testing::Test {
 protected:
  HostOptions options() const {
    HostOptions o;
    o.current_directory = dir_.path();
    return o;
  }

  // Writes one byte per call and stops at the first failed write, so a false result does not say
  // how many earlier bytes reached the file.
  static bool write_all(HostPlatform& platform, Handle handle, const std::string& bytes) {
    for (char c : bytes) {
      if (!platform.write(handle, static_cast<uint8_t>(c)).ok) return false;
    }
    return true;
  }

  // The whole file named by `path`, read through open_read in `chunk`-byte reads.
  static std::string read_through(HostPlatform& platform, const char* path, size_t chunk) {
    Handle handle;
    if (!platform.open_read(path, handle)) return "<not opened>";
    std::string contents;
    std::vector<uint8_t> buffer(chunk);
    // A successful read with a count of 0 is the end of the file; a failed open or read returns a
    // marker string, so the caller's EXPECT_EQ shows which step broke instead of partial contents.
    for (;;) {
      ReadResult r = platform.read(handle, buffer.data(), chunk);
      if (!r.ok) return "<read failed>";
      if (r.count == 0) break;
      contents.append(reinterpret_cast<char*>(buffer.data()), r.count);
    }
    // The close is checked here too, so a handle that will not close fails the test even when the
    // contents match.
    EXPECT_TRUE(platform.close(handle));
    return contents;
  }

  // Keeps only the permission bits, dropping the file type, and uses lstat so a link gives its own
  // mode; a missing name gives 0, which matches no mode a test expects.
  mode_t mode_of(const std::string& name) const {
    struct stat st;
    return lstat((dir_ / name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir dir_;
};

TEST_F(HostFiles, CreateWritesANewFileWithTheUmaskApplied) {
  // The mask is restored before the assertion, so a failed create cannot leave the rest of the
  // test process with umask 027.
  mode_t old_mask = umask(027);
  HostPlatform platform(options());
  Handle handle;
  bool created = platform.create("TALYLIST.$$$", handle);
  umask(old_mask);
  ASSERT_TRUE(created);
  // More than one write buffer, so that it is written out on the way as well as at close.
  std::string text;
  // Lines are added until the text reaches one and a half write buffers, so one full buffer is
  // written out during the writes and the remaining half only at close.
  for (int i = 0; text.size() < 3 * kWriteBufferSize / 2; ++i) text += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(write_all(platform, handle, text));
  ASSERT_TRUE(platform.close(handle));
  EXPECT_EQ(dir_.read("TALYLIST.$$$"), text);
  // 0640 is what a create that asks for 0666 gives under umask 027: 0666 & ~027 = 0640.
  EXPECT_EQ(mode_of("TALYLIST.$$$"), 0640u);
}

TEST_F(HostFiles, CreateEmptiesTheDosFileOfThatNameWhateverItsCase) {
  dir_.write("talylist.$$$", "old contents that are longer");
  HostPlatform platform(options());
  Handle handle;
  // The lower-case file already there must be emptied and reused, not joined by a second
  // upper-case file, as the last check confirms.
  ASSERT_TRUE(platform.create("@:TALYLIST.$$$", handle));
  ASSERT_TRUE(write_all(platform, handle, "new"));
  ASSERT_TRUE(platform.close(handle));
  EXPECT_EQ(dir_.read("talylist.$$$"), "new");
  EXPECT_FALSE(dir_.exists("TALYLIST.$$$"));
}

TEST_F(HostFiles, CreateLeavesReadOnlyFilesLinksAndOtherEntriesAlone) {
  struct Case {
    const char* name;
    void (*setup)(const TempDir&);
    const char* kept;       // a file whose contents must stay "keep"
    const char* not_made;   // a name that must not come into being, or ""
  };
  // In every case create must fail and leave the "keep" file as it was, whether it is the entry
  // itself, a link's target or a bystander.
  const Case cases[] = {
      {"read-only file",
       [](const TempDir& d) {
         d.write("LIST.CRC", "keep");
         chmod((d / "LIST.CRC").c_str(), 0444);
       },
       "LIST.CRC", ""},
      {"symbolic link to a file",
       [](const TempDir& d) {
         d.write("target", "keep");
         symlink("target", (d / "LIST.CRC").c_str());
       },
       "target", ""},
      {"dangling symbolic link",
       [](const TempDir& d) {
         d.write("other", "keep");
         // The link points at a name that does not exist; if create followed it,
         // "made-through-link" would appear in the directory.
         symlink("made-through-link", (d / "LIST.CRC").c_str());
       },
       "other", "made-through-link"},
      {"directory",
       [](const TempDir& d) {
         d.write("other", "keep");
         mkdir((d / "LIST.CRC").c_str(), 0755);
       },
       "other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    HostOptions o;
    o.current_directory = dir.path();
    HostPlatform platform(o);
    Handle handle;
    EXPECT_FALSE(platform.create("LIST.CRC", handle));
    EXPECT_EQ(dir.read(c.kept), "keep");
    // An empty not_made string means the case has no name to check.
    if (*c.not_made != '\0') {
      EXPECT_FALSE(dir.exists(c.not_made));
    }
  }
}

TEST_F(HostFiles, CreateRefusesNamesThatAreNoDosName) {
  HostPlatform platform(options());
  Handle handle;
  // Refused names: empty, a bare drive, path parts, wildcards, a name longer than eight
  // characters, another drive, and a leading dot.
  for (const char* path : {"", "@:", "../ESCAPE.TXT", "SUB/X.TXT", "A*.TXT", "A?.TXT",
                           "LONGNAME1.TXT", "C:X.TXT", ".HIDDEN"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(platform.create(path, handle));
  }
  // The directory is still empty, so no refused name made anything on the way to failing.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(HostFiles, WritesToAHandleThatIsNotOpenForWritingFailWithCodeSix) {
  dir_.write("IN.TXT", "x");
  HostPlatform platform(options());
  // Handle 12345 was never opened; it fails with the same code as a handle opened only for
  // reading.
  WriteResult never_opened = platform.write(12345, 'x');
  EXPECT_FALSE(never_opened.ok);
  EXPECT_EQ(never_opened.error, kErrorTransferArea);
  Handle handle;
  ASSERT_TRUE(platform.open_read("IN.TXT", handle));
  WriteResult reading = platform.write(handle, 'x');
  EXPECT_FALSE(reading.ok);
  EXPECT_EQ(reading.error, kErrorTransferArea);
  EXPECT_TRUE(platform.close(handle));
  // The first close ends the handle, so closing it again fails.
  EXPECT_FALSE(platform.close(handle));
  EXPECT_EQ(dir_.read("IN.TXT"), "x");
}

// Fills a file under a file size limit of one and a half write buffers. 0 when every step went as
// it should, else the number of the step that did not.
int fill_past_the_size_limit(const std::string& directory) {
  // One and a half write buffers: the first write-out fits under the limit, and the second is cut
  // off halfway through.
  const rlim_t limit_bytes = kWriteBufferSize + kWriteBufferSize / 2;
  struct rlimit limit = {limit_bytes, limit_bytes};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
  HostOptions o;
  o.current_directory = directory;
  HostPlatform platform(o);
  Handle handle;
  if (!platform.create("FULL.DAT", handle)) return 2;
  size_t written = 0;
  WriteResult r{true, 0};
  // written also counts the byte whose write failed; the cap of four buffers ends the loop if no
  // write ever fails.
  while (r.ok && written < 4 * kWriteBufferSize) {
    r = platform.write(handle, 'x');
    ++written;
  }
  // The second write-out is cut short by the limit and reports it on the byte that started it.
  if (r.ok || r.error != kErrorDiskFull) return 3;
  // With a buffer of B bytes, the write-out at byte B succeeds, and the one at byte 2B writes only
  // B/2 before the limit, so the failing write is byte 2B.
  if (written != 2 * kWriteBufferSize) return 4;
  if (!platform.write(handle, 'y').ok) return 5;  // buffered again; the lost bytes stay lost
  if (platform.close(handle)) return 6;           // its write-out fails at the limit
  struct stat st;
  if (stat((directory + "/FULL.DAT").c_str(), &st) != 0) return 7;
  // Exactly the limit: the first buffer plus the half of the second that fitted; the 'y' never
  // reached the file.
  if (static_cast<rlim_t>(st.st_size) != limit_bytes) return 8;
  return 0;
}

// A file size limit makes the disk "full": the write that fills the buffer reports code 5 for the
// short write, and close reports a failed write-out. In a child process, whose limit leaves this
// one alone; the platform ignores the limit's signal, so the child is not killed by it.
TEST_F(HostFiles, FullDiskIsCodeFiveOnTheWriteThatWritesOut) {
  const std::string directory = dir_.path();
  // EXPECT_EXIT runs the steps in a child process, and _exit passes the step number on as the exit
  // code, so a failure shows which step went wrong.
  EXPECT_EXIT(_exit(fill_past_the_size_limit(directory)), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostFiles, DeleteRemovesOnlyAWritableDosFile) {
  dir_.write("gone.txt", "1");
  dir_.write("KEPT.TXT", "2");
  chmod((dir_ / "KEPT.TXT").c_str(), 0444);
  dir_.write("target", "3");
  symlink("target", (dir_ / "LINK.TXT").c_str());
  mkdir((dir_ / "DIR.TXT").c_str(), 0755);
  HostPlatform platform(options());

  EXPECT_TRUE(platform.delete_path("GONE.TXT"));
  EXPECT_FALSE(dir_.exists("gone.txt"));
  // The file is gone now, so a second delete of the same name fails.
  EXPECT_FALSE(platform.delete_path("GONE.TXT"));
  EXPECT_FALSE(platform.delete_path("KEPT.TXT"));
  EXPECT_TRUE(dir_.exists("KEPT.TXT"));
  EXPECT_FALSE(platform.delete_path("DIR.TXT"));
  EXPECT_TRUE(dir_.exists("DIR.TXT"));
  // A name with a wildcard names no file: nothing it would match goes.
  EXPECT_FALSE(platform.delete_path("*.TXT"));
  EXPECT_FALSE(platform.delete_path("LINK.TX?"));
  EXPECT_TRUE(dir_.exists("LINK.TXT"));
  EXPECT_FALSE(platform.delete_path("../target"));
  // A link is a DOS file of its own: deleting it leaves what it points to.
  EXPECT_TRUE(platform.delete_path("link.txt"));
  EXPECT_FALSE(dir_.exists("LINK.TXT"));
  EXPECT_EQ(dir_.read("target"), "3");
}

// Every entry of a directory: a file by its contents, anything else by what it is.
std::map<std::string, std::string> listing(const TempDir& dir) {
  namespace fs = std::filesystem;
  // symlink_status does not follow links, so a link is listed by its target name; the sorted map
  // makes the comparison independent of directory order.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    const fs::file_status status = fs::symlink_status(entry.path());
    if (fs::is_symlink(status)) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      entries[name] = "directory";
    } else {
      entries[name] = dir.read(name);
    }
  }
  return entries;
}

// The new file takes the DOS name, in whatever case a file of that name has it, over a writable
// file or a link to one; what cannot be replaced, and names that are no DOS file name, leave the
// directory as it was.
TEST_F(HostFiles, ReplacePutsTheFileInPlaceOnlyOverAWritableDosFile) {
  using Listing = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    void (*setup)(const TempDir&);  // besides "talylist.$$$" holding "new"
    const char* from;
    const char* to;
    ReplaceResult result;
    Listing after;
  };
  // The listing when a refused replace leaves the directory as it was: only the source, still
  // holding "new".
  const Listing untouched_list = {{"talylist.$$$", "new"}};
  // The read-only source case shows that only what stands at the destination decides the outcome;
  // the source's own mode does not.
  const Case cases[] = {
      {"to a free name", [](const TempDir&) {}, "TALYLIST.$$$", "TALYLIST.CRC",
       ReplaceResult::kReplaced, {{"TALYLIST.CRC", "new"}}},
      {"to a name without extension", [](const TempDir&) {}, "talylist.$$$", "NOEXT",
       ReplaceResult::kReplaced, {{"NOEXT", "new"}}},
      {"over a writable file", [](const TempDir& d) { d.write("TALYLIST.CRC", "old"); },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kReplaced, {{"TALYLIST.CRC", "new"}}},
      {"over a case variant", [](const TempDir& d) { d.write("talylist.crc", "old"); },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kReplaced, {{"talylist.crc", "new"}}},
      {"over a read-only file",
       [](const TempDir& d) {
         d.write("TALYLIST.CRC", "old");
         chmod((d / "TALYLIST.CRC").c_str(), 0444);
       },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kReadOnly,
       {{"talylist.$$$", "new"}, {"TALYLIST.CRC", "old"}}},
      {"over a directory", [](const TempDir& d) { mkdir((d / "TALYLIST.CRC").c_str(), 0755); },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kNotAFile,
       {{"talylist.$$$", "new"}, {"TALYLIST.CRC", "directory"}}},
      // The link itself is replaced; the file it points to stays as it was.
      {"over a link to a writable file",
       [](const TempDir& d) {
         d.write("target", "old");
         symlink("target", (d / "TALYLIST.CRC").c_str());
       },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kReplaced,
       {{"TALYLIST.CRC", "new"}, {"target", "old"}}},
      {"over a link to a read-only file",
       [](const TempDir& d) {
         d.write("target", "old");
         chmod((d / "target").c_str(), 0444);
         symlink("target", (d / "TALYLIST.CRC").c_str());
       },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kReadOnly,
       {{"talylist.$$$", "new"}, {"TALYLIST.CRC", "link to target"}, {"target", "old"}}},
      {"over a dangling link",
       [](const TempDir& d) { symlink("nowhere", (d / "TALYLIST.CRC").c_str()); },
       "TALYLIST.$$$", "TALYLIST.CRC", ReplaceResult::kNotAFile,
       {{"talylist.$$$", "new"}, {"TALYLIST.CRC", "link to nowhere"}}},
      {"a read-only file put in place",
       [](const TempDir& d) { chmod((d / "talylist.$$$").c_str(), 0444); }, "TALYLIST.$$$",
       "TALYLIST.CRC", ReplaceResult::kReplaced, {{"TALYLIST.CRC", "new"}}},
      {"from a missing name", [](const TempDir&) {}, "OTHER.$$$", "TALYLIST.CRC",
       ReplaceResult::kFailed, untouched_list},
      {"from a wildcard", [](const TempDir&) {}, "*.$$$", "TALYLIST.CRC", ReplaceResult::kFailed,
       untouched_list},
      {"to a wildcard", [](const TempDir&) {}, "TALYLIST.$$$", "*.CRC", ReplaceResult::kFailed,
       untouched_list},
      {"to a name with a wildcard", [](const TempDir&) {}, "TALYLIST.$$$", "TALYLIST.CR?",
       ReplaceResult::kFailed, untouched_list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("talylist.$$$", "new");
    c.setup(dir);
    HostOptions o;
    o.current_directory = dir.path();
    HostPlatform platform(o);
    // Only the name part of the destination's spec is passed to replace_file.
    EXPECT_EQ(platform.replace_file(spec_of(c.from), spec_of(c.to).name), c.result);
    // The whole directory is compared, so a stray file or a left-over source fails the case as
    // surely as wrong contents.
    EXPECT_EQ(listing(dir), c.after);
  }
}

TEST_F(HostFiles, RecordReadsFillWholeRecords) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<RecordRead> reads;
  };
  // The sizes follow 128-byte records: 300 bytes is 128 + 128 + 44, so two full reads, one partial
  // read and then no data.
  const Case cases[] = {
      {"empty", 0, {RecordRead::kNoData}},
      {"one full record", 128, {RecordRead::kFull, RecordRead::kNoData}},
      {"partial last record", 300,
       {RecordRead::kFull, RecordRead::kFull, RecordRead::kPartial, RecordRead::kNoData}},
      {"one byte", 1, {RecordRead::kPartial, RecordRead::kNoData}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string contents;
    for (size_t i = 0; i < c.size; ++i) contents += static_cast<char>('A' + i % 26);
    dir_.write("list.crc", contents);
    HostPlatform platform(options());
    // The record counter starts at 99, so the check that follows proves that opening resets it to
    // 0.
    RecordFile file{spec_of("LIST.CRC"), 99, -1};
    ASSERT_TRUE(platform.open_record_file(file));
    EXPECT_EQ(file.record, 0u);
    std::string read_back;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      uint8_t record[kRecordSize];
      // The record is filled with 0xee first, so the comparison proves that a partial read pads
      // the rest with zeros and does not leave earlier bytes.
      memset(record, 0xee, sizeof record);
      RecordRead result = platform.read_record(file, record);
      EXPECT_EQ(result, c.reads[i]) << "read " << i;
      const bool data = result == RecordRead::kFull || result == RecordRead::kPartial;
      // The counter advances only on reads that returned data; kNoData leaves it where it was.
      EXPECT_EQ(file.record, data ? i + 1 : i);
      if (data) read_back.append(reinterpret_cast<char*>(record), kRecordSize);
    }
    std::string expected = contents;
    // Rounded up to whole records: for 300 bytes, (300 + 127) / 128 * 128 = 384, the last 84 of
    // them zeros.
    expected.resize((c.size + kRecordSize - 1) / kRecordSize * kRecordSize, '\0');
    EXPECT_EQ(read_back, expected);
    EXPECT_TRUE(platform.close(file.handle));
  }
}

TEST_F(HostFiles, RecordFileMustBeADosFile) {
  dir_.write("longname.text", "x");
  HostPlatform platform(options());
  // Refused: an extension longer than three characters, a missing file, a wildcard, and drive B:.
  for (const char* name : {"LONGNAME.TEXT", "MISSING.CRC", "*.*", "B:LIST.CRC"}) {
    SCOPED_TRACE(name);
    RecordFile file{spec_of(name), 0, -1};
    EXPECT_FALSE(platform.open_record_file(file));
  }
}

TEST_F(HostFiles, ReadReturnsTheWholeCountUntilTheEnd) {
  std::string contents(100000, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  dir_.write("data.bin", contents);
  HostPlatform platform(options());
  Handle handle;
  // The padded eight-plus-three form, with its blanks, finds the lower-case data.bin.
  ASSERT_TRUE(platform.open_read("@:DATA    .BIN", handle));
  std::vector<uint8_t> buffer(70000);
  // A single read of 70000 bytes returns all of them; the next read returns the 30000 that remain,
  // and then a count of 0 with ok.
  ReadResult first = platform.read(handle, buffer.data(), buffer.size());
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.count, 70000u);
  ReadResult second = platform.read(handle, buffer.data(), buffer.size());
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.count, 30000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 30000), contents.substr(70000));
  ReadResult end = platform.read(handle, buffer.data(), buffer.size());
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(end.count, 0u);
  EXPECT_TRUE(platform.close(handle));
  // After close the handle is no longer valid, so a read on it fails.
  EXPECT_FALSE(platform.read(handle, buffer.data(), 1).ok);
}

TEST_F(HostFiles, OpenReadOpensOnlyDosFilesOfTheDrive) {
  TempDir outside;
  outside.write("SECRET.TXT", "secret");
  dir_.write("readme.txt", "readme");
  dir_.write("longname1.txt", "long");
  dir_.write(".hidden", "hidden");
  mkdir((dir_ / "SUB").c_str(), 0755);
  dir_.write("SUB/INNER.TXT", "inner");
  mkdir((dir_ / "DIR.TXT").c_str(), 0755);
  symlink(outside.path().c_str(), (dir_ / "OUT").c_str());
  mkfifo((dir_ / "PIPE").c_str(), 0644);
  HostOptions o = options();
  // Slot 0 is drive A:, so "A:INNER   .TXT" opens SUB/INNER.TXT while "@:INNER   .TXT" looks in
  // the current directory and fails.
  o.drive_directories[0] = (dir_ / "SUB");
  HostPlatform platform(o);
  const std::string outside_path = outside / "SECRET.TXT";

  struct Case {
    const char* path;
    const char* contents;  // null: must not open
  };
  const Case cases[] = {
      {"@:README  .TXT", "readme"},
      {"README.TXT", "readme"},
      {"readme.txt", "readme"},
      {"A:INNER   .TXT", "inner"},
      {"@:INNER   .TXT", nullptr},
      {"B:README  .TXT", nullptr},
      {"@:SUB/INNER.TXT", nullptr},
      {"@:..      .   ", nullptr},
      {"../readme.txt", nullptr},
      {"OUT/SECRET.TXT", nullptr},
      {"@:LONGNAME1.TXT", nullptr},
      {"@:.HIDDEN", nullptr},
      {"@:DIR     .TXT", nullptr},
      {"@:SUB", nullptr},
      {"@:PIPE", nullptr},
      {"@:R?ADME  .TXT", nullptr},
      {"@:*.TXT", nullptr},
      {"@:README TXT", nullptr},
      {outside_path.c_str(), nullptr},
      {"", nullptr},
      {"@:", nullptr},
  };
  // Names that must open are read whole in 4-byte reads, which also takes the path that ends at
  // end of file; all the others must fail to open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.contents != nullptr) {
      EXPECT_EQ(read_through(platform, c.path, 4), c.contents);
    } else {
      Handle handle;
      EXPECT_FALSE(platform.open_read(c.path, handle));
    }
  }
}

}  // namespace
}  // namespace tally
