// The Windows platform on real directories: what a find sees, changes made by other programs,
// record and handle reads, and what create, delete and replace refuse. Runs under Wine in the
// tests, and as it is on Windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dos_parse.h"
#include "platform/windows/windows_platform.h"

namespace tally {
namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  WindowsFiles() {
    static int counter = 0;
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    dir_ = fs::path(base) / ("tally-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++));
    fs::create_directories(dir_);
  }
  ~WindowsFiles() override {
    std::error_code ignored;
    // Read-only files inside must not stop the removal.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(dir_, ignored);
  }

  HostOptions options() const {
    HostOptions o;
    o.current_directory = narrow(dir_.wstring());
    return o;
  }

  void write(const std::string& name, const std::string& contents) const {
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }
  bool set_attributes(const std::string& name, DWORD attributes) const {
    const std::wstring path = (dir_ / name).wstring();
    return SetFileAttributesW(path.c_str(), attributes) &&
           (GetFileAttributesW(path.c_str()) & attributes) == attributes;
  }

  // The 11-character names a whole search for `pattern` returns, in order.
  static std::vector<std::string> found(WindowsPlatform& platform, const char* pattern) {
    SearchRecord record{};
    parse_file_spec(pattern, record.spec);
    SearchResult result{};
    std::vector<std::string> names;
    for (bool more = platform.find_first(record, result); more;
         more = platform.find_next(record, result)) {
      names.emplace_back(result.name.chars, kNameFieldLength);
    }
    return names;
  }

  static FileSpec spec(const char* word) {
    FileSpec s;
    parse_file_spec(word, s);
    return s;
  }

  fs::path dir_;
};

TEST_F(WindowsFiles, FindsSeeOrdinaryFilesWithDosNamesInNameFieldOrder) {
  write("b.txt", "b");
  write("A.TXT", "a");
  write("C", "c");
  write("-X.TXT", "x");
  write("Mixed.Dat", "m");
  write("LONGNAME9.TXT", "long");
  write("long name.txt", "spaces");
  write("NAME.TEXT", "extension");
  write("a+b.txt", "plus");
  fs::create_directory(dir_ / "SUB.DIR");
  WindowsPlatform platform(options());
  EXPECT_EQ(found(platform, "*.*"),
            (std::vector<std::string>{"-X      TXT", "A       TXT", "B       TXT", "C          ",
                                      "MIXED   DAT"}));
  EXPECT_EQ(found(platform, "?.TXT"), (std::vector<std::string>{"A       TXT", "B       TXT"}));
  EXPECT_EQ(found(platform, "mixed.dat"), (std::vector<std::string>{"MIXED   DAT"}));
  EXPECT_TRUE(found(platform, "SUB.DIR").empty());
  EXPECT_TRUE(found(platform, "LONGNAME.TXT").empty());

  SearchRecord record{};
  record.spec = spec("A.TXT");
  SearchResult result{};
  ASSERT_TRUE(platform.find_first(record, result));
  EXPECT_EQ(result.size, 1u);
  EXPECT_EQ(result.drive, 0);
}

TEST_F(WindowsFiles, HiddenAndSystemFilesAreNotSeen) {
  write("SHOWN.TXT", "s");
  write("HIDDEN.TXT", "h");
  write("SYSTEM.TXT", "y");
  if (!set_attributes("HIDDEN.TXT", FILE_ATTRIBUTE_HIDDEN) ||
      !set_attributes("SYSTEM.TXT", FILE_ATTRIBUTE_SYSTEM)) {
    GTEST_SKIP() << "this file system does not keep the hidden and system attributes";
  }
  WindowsPlatform platform(options());
  EXPECT_EQ(found(platform, "*.TXT"), (std::vector<std::string>{"SHOWN   TXT"}));
  Handle handle;
  EXPECT_FALSE(platform.open_read("@:HIDDEN.TXT", handle));
  // Nor is a file the program cannot see ever emptied in place of a new one.
  EXPECT_FALSE(platform.create("HIDDEN.TXT", handle));
  EXPECT_EQ(read("HIDDEN.TXT"), "h");
}

TEST_F(WindowsFiles, AFindFirstSeesWhatAnotherProgramChanged) {
  write("A.TXT", "a");
  WindowsPlatform platform(options());
  EXPECT_EQ(found(platform, "*.TXT"), (std::vector<std::string>{"A       TXT"}));
  write("B.TXT", "b");
  EXPECT_EQ(found(platform, "B.TXT"), (std::vector<std::string>{"B       TXT"}));
  fs::remove(dir_ / "A.TXT");
  EXPECT_TRUE(found(platform, "A.TXT").empty());
  fs::rename(dir_ / "B.TXT", dir_ / "C.TXT");
  EXPECT_EQ(found(platform, "*.TXT"), (std::vector<std::string>{"C       TXT"}));
}

TEST_F(WindowsFiles, DrivesAreTheDirectoriesMappedToThem) {
  write("HERE.TXT", "here");
  fs::create_directory(dir_ / "other");
  std::ofstream(dir_ / "other" / "THERE.TXT") << "there";
  HostOptions o = options();
  o.drive_directories[1] = narrow((dir_ / "other").wstring());  // B:
  WindowsPlatform platform(o);
  EXPECT_EQ(found(platform, "B:*.*"), (std::vector<std::string>{"THERE   TXT"}));
  EXPECT_TRUE(found(platform, "C:*.*").empty());
  Handle handle;
  EXPECT_TRUE(platform.open_read("B:THERE   .TXT", handle));
  EXPECT_TRUE(platform.close(handle));
  EXPECT_FALSE(platform.open_read("B:HERE    .TXT", handle));
  EXPECT_FALSE(platform.open_read("C:THERE   .TXT", handle));
}

TEST_F(WindowsFiles, HandleReadsGoToTheEndAndOpenOnlyDosFiles) {
  std::string contents;
  for (int i = 0; contents.size() < 100000; ++i) contents += std::to_string(i) + "\r\n";
  contents.resize(100000);
  write("DATA.BIN", contents);
  write("EMPTY", "");
  fs::create_directory(dir_ / "SUB.DIR");
  WindowsPlatform platform(options());

  Handle handle;
  ASSERT_TRUE(platform.open_read("@:DATA    .BIN", handle));
  std::vector<uint8_t> buffer(55296);
  std::string got;
  for (;;) {
    ReadResult r = platform.read(handle, buffer.data(), buffer.size());
    ASSERT_TRUE(r.ok);
    if (r.count == 0) break;
    got.append(reinterpret_cast<char*>(buffer.data()), r.count);
  }
  EXPECT_EQ(got, contents);
  EXPECT_EQ(platform.read(handle, buffer.data(), buffer.size()).count, 0u);
  EXPECT_TRUE(platform.close(handle));

  ASSERT_TRUE(platform.open_read("@:EMPTY   .   ", handle));
  ReadResult r = platform.read(handle, buffer.data(), buffer.size());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(platform.close(handle));

  for (const char* path : {"@:MISSING .TXT", "@:SUB     .DIR", "..\\DATA.BIN", "SUB.DIR\\X",
                           "@:*.*", "@:DATA.BIN\\"}) {
    EXPECT_FALSE(platform.open_read(path, handle)) << path;
  }
}

TEST_F(WindowsFiles, RecordReadsFillWholeRecordsAndZeroTheLastOne) {
  std::string contents(300, 'r');
  contents[299] = 'z';
  write("LIST.CRC", contents);
  write("EMPTY.CRC", "");
  WindowsPlatform platform(options());

  RecordFile file{};
  file.spec = spec("LIST.CRC");
  ASSERT_TRUE(platform.open_record_file(file));
  uint8_t record[kRecordSize];
  EXPECT_EQ(platform.read_record(file, record), RecordRead::kFull);
  EXPECT_EQ(platform.read_record(file, record), RecordRead::kFull);
  memset(record, 0xFF, sizeof record);
  EXPECT_EQ(platform.read_record(file, record), RecordRead::kPartial);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 44), contents.substr(256));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 44, kRecordSize - 44),
            std::string(kRecordSize - 44, '\0'));
  EXPECT_EQ(platform.read_record(file, record), RecordRead::kNoData);
  EXPECT_EQ(file.record, 3u);
  EXPECT_TRUE(platform.close(file.handle));

  RecordFile empty{};
  empty.spec = spec("EMPTY.CRC");
  ASSERT_TRUE(platform.open_record_file(empty));
  EXPECT_EQ(platform.read_record(empty, record), RecordRead::kNoData);
  EXPECT_TRUE(platform.close(empty.handle));

  RecordFile missing{};
  missing.spec = spec("GONE.CRC");
  EXPECT_FALSE(platform.open_record_file(missing));
}

TEST_F(WindowsFiles, CreateEmptiesAWritableFileAndWritesWhatItIsGiven) {
  write("OLD.TXT", "old contents");
  WindowsPlatform platform(options());
  Handle handle = -1;
  ASSERT_TRUE(platform.create("old.txt", handle));
  // More than the write buffer, so that a write call writes out too.
  const std::string text(kWriteBufferSize + 10, 'w');
  for (char c : text) ASSERT_TRUE(platform.write(handle, static_cast<uint8_t>(c)).ok);
  EXPECT_TRUE(platform.close(handle));
  EXPECT_EQ(read("OLD.TXT"), text);

  ASSERT_TRUE(platform.create("NEW.$$$", handle));
  EXPECT_TRUE(platform.close(handle));
  EXPECT_TRUE(exists("NEW.$$$"));
  EXPECT_EQ(read("NEW.$$$"), "");
}

// The file a run created is deleted and put in place as the very file it made, found by what the
// system says of it, not by a new reading of the directory: a temporary list that has since
// dropped out of the DOS view (here: hidden by another program) still goes, and another file that
// took its name does not go in its place.
TEST_F(WindowsFiles, TheCreatedFileIsDeletedAsTheFileItIs) {
  WindowsPlatform platform(options());
  Handle handle = -1;
  ASSERT_TRUE(platform.create("TALYLIST.$$$", handle));
  EXPECT_TRUE(platform.close(handle));
  if (!set_attributes("TALYLIST.$$$", FILE_ATTRIBUTE_HIDDEN)) {
    GTEST_SKIP() << "this file system does not keep the hidden attribute";
  }
  EXPECT_TRUE(platform.delete_path("TALYLIST.$$$"));
  EXPECT_FALSE(exists("TALYLIST.$$$"));

  ASSERT_TRUE(platform.create("TALYLIST.$$$", handle));
  EXPECT_TRUE(platform.close(handle));
  ASSERT_TRUE(SetFileAttributesW((dir_ / "TALYLIST.$$$").c_str(), FILE_ATTRIBUTE_NORMAL));
  fs::rename(dir_ / "TALYLIST.$$$", dir_ / "MOVED.$$$");
  write("TALYLIST.$$$", "another program's file");
  ASSERT_TRUE(set_attributes("TALYLIST.$$$", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_FALSE(platform.delete_path("TALYLIST.$$$"));
  ASSERT_TRUE(SetFileAttributesW((dir_ / "TALYLIST.$$$").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(read("TALYLIST.$$$"), "another program's file");
  EXPECT_TRUE(exists("MOVED.$$$"));
}

TEST_F(WindowsFiles, ReadOnlyFilesAreNeitherEmptiedNorDeletedNorReplaced) {
  write("KEEP.CRC", "the old list");
  write("NEW.$$$", "a new list");
  ASSERT_TRUE(set_attributes("KEEP.CRC", FILE_ATTRIBUTE_READONLY));
  WindowsPlatform platform(options());
  Handle handle = -1;
  EXPECT_FALSE(platform.create("KEEP.CRC", handle));
  EXPECT_EQ(handle, -1);
  EXPECT_FALSE(platform.delete_path("KEEP.CRC"));
  EXPECT_EQ(platform.replace_file(spec("NEW.$$$"), spec("KEEP.CRC").name),
            ReplaceResult::kReadOnly);
  EXPECT_EQ(read("KEEP.CRC"), "the old list");
  EXPECT_EQ(read("NEW.$$$"), "a new list");
}

// A file is found by its DOS name in any case, put in place under a free name (where a find sees
// it at once), and deleted only where it is a file.
TEST_F(WindowsFiles, ReplaceAndDeleteTakeOnlyWhatIsThere) {
  write("A.TXT", "a");
  write("b.txt", "b");
  fs::create_directory(dir_ / "D.TXT");
  WindowsPlatform platform(options());
  EXPECT_EQ(found(platform, "*.TXT"), (std::vector<std::string>{"A       TXT", "B       TXT"}));

  ASSERT_EQ(platform.replace_file(spec("a.txt"), spec("C.TXT").name), ReplaceResult::kReplaced);
  EXPECT_FALSE(exists("A.TXT"));
  EXPECT_EQ(read("C.TXT"), "a");
  EXPECT_EQ(found(platform, "*.TXT"), (std::vector<std::string>{"B       TXT", "C       TXT"}));

  EXPECT_TRUE(platform.delete_path("C.TXT"));
  EXPECT_FALSE(exists("C.TXT"));
  EXPECT_FALSE(platform.delete_path("C.TXT"));
  EXPECT_FALSE(platform.delete_path("*.TXT"));
  EXPECT_FALSE(platform.delete_path("B.TX?"));
  EXPECT_EQ(read("b.txt"), "b");
  EXPECT_FALSE(platform.delete_path("D.TXT"));
  EXPECT_TRUE(fs::is_directory(dir_ / "D.TXT"));
  EXPECT_TRUE(platform.delete_path("B.TXT"));
  EXPECT_FALSE(exists("b.txt"));
  EXPECT_EQ(found(platform, "*.TXT"), std::vector<std::string>{});
}

// A list is put in place over the old one in one step: the old file, whatever the case of its
// name, gives way to the new one, which takes its name. A read-only file, a directory and a
// hidden file by that name are kept, and so is the new file under its own name.
TEST_F(WindowsFiles, ReplaceTakesTheNameOfAWritableFileAndKeepsEverythingElse) {
  struct Case {
    const char* what;
    const char* old_name;   // what stands under the name before; null: nothing
    DWORD attributes;       // given to it
    bool directory;
    ReplaceResult result;
    const char* name_after;  // the host name that holds the new list afterwards; null: none
  };
  const Case cases[] = {
      {"nothing there", nullptr, 0, false, ReplaceResult::kReplaced, "LIST.CRC"},
      {"a writable file", "LIST.CRC", 0, false, ReplaceResult::kReplaced, "LIST.CRC"},
      {"in other case", "list.crc", 0, false, ReplaceResult::kReplaced, "list.crc"},
      {"read-only", "LIST.CRC", FILE_ATTRIBUTE_READONLY, false, ReplaceResult::kReadOnly, nullptr},
      {"a directory", "LIST.CRC", 0, true, ReplaceResult::kNotAFile, nullptr},
      {"hidden", "LIST.CRC", FILE_ATTRIBUTE_HIDDEN, false, ReplaceResult::kNotAFile, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
      fs::remove_all(entry.path());
    }
    write("LIST.$$$", "the new list");
    if (c.old_name != nullptr) {
      if (c.directory) {
        fs::create_directory(dir_ / c.old_name);
      } else {
        write(c.old_name, "the old list");
      }
      if (c.attributes != 0 && !set_attributes(c.old_name, c.attributes)) {
        GTEST_SKIP() << "this file system does not keep the attribute";
      }
    }
    WindowsPlatform platform(options());
    EXPECT_EQ(platform.replace_file(spec("LIST.$$$"), spec("LIST.CRC").name), c.result);
    if (c.name_after != nullptr) {
      EXPECT_FALSE(exists("LIST.$$$"));
      EXPECT_EQ(read(c.name_after), "the new list");
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir_)) {
        names.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{c.name_after});
    } else {
      EXPECT_EQ(read("LIST.$$$"), "the new list");
      if (!c.directory) {
        EXPECT_EQ(read(c.old_name), "the old list");
      }
      EXPECT_EQ(fs::is_directory(dir_ / c.old_name), c.directory);
    }
  }
  // Nothing to put in place, or no plain name: nothing changes.
  WindowsPlatform platform(options());
  EXPECT_EQ(platform.replace_file(spec("GONE.$$$"), spec("LIST.CRC").name), ReplaceResult::kFailed);
  EXPECT_EQ(platform.replace_file(spec("LIST.$$$"), spec("*.CRC").name), ReplaceResult::kFailed);
}

// A directory that can no longer be read gives no answer, which is not the answer "no such
// file": a find says it failed, and a create does not go ahead blind.
TEST_F(WindowsFiles, ADirectoryThatCannotBeReadIsAFailedFindNotAnEmptyOne) {
  const fs::path inner = dir_ / "INNER";
  fs::create_directory(inner);
  std::ofstream(inner / "A.TXT") << "a";
  HostOptions o = options();
  o.current_directory = narrow(inner.wstring());
  WindowsPlatform platform(o);
  // Moved away before its first read: its path leads nowhere. (A directory removed while the
  // program watches it would do as well on Windows, but stays until the watch ends.)
  fs::rename(inner, dir_ / "MOVED");
  SearchRecord record{};
  SearchResult result{};
  record.spec = spec("*.*");
  EXPECT_FALSE(platform.find_first(record, result));
  EXPECT_TRUE(record.failed);
  EXPECT_FALSE(platform.find_next(record, result));
  EXPECT_TRUE(record.failed);
  Handle handle = -1;
  EXPECT_FALSE(platform.create("NEW.$$$", handle));

  // Where the directory is back, it is read again.
  fs::rename(dir_ / "MOVED", inner);
  fs::remove(inner / "A.TXT");
  std::ofstream(inner / "B.TXT") << "b";
  record = SearchRecord{};
  record.spec = spec("*.*");
  ASSERT_TRUE(platform.find_first(record, result));
  EXPECT_FALSE(record.failed);
  EXPECT_EQ(std::string(result.name.chars, kNameFieldLength), "B       TXT");
}

// A record read that cannot be made says so: it is not the end of the list.
TEST_F(WindowsFiles, ARecordReadThatFailsIsAFailureNotTheEnd) {
  write("LIST.CRC", std::string(200, 'r'));
  WindowsPlatform platform(options());
  RecordFile file{};
  file.spec = spec("LIST.CRC");
  ASSERT_TRUE(platform.open_record_file(file));
  uint8_t record[kRecordSize];
  RecordFile wrong = file;
  wrong.handle = file.handle + 100;
  EXPECT_EQ(platform.read_record(wrong, record), RecordRead::kFailed);
  EXPECT_EQ(wrong.record, 0u);
  Handle writing = -1;
  ASSERT_TRUE(platform.create("NEW.$$$", writing));
  wrong.handle = writing;
  EXPECT_EQ(platform.read_record(wrong, record), RecordRead::kFailed);
  EXPECT_TRUE(platform.close(writing));
  EXPECT_EQ(platform.read_record(file, record), RecordRead::kFull);
  EXPECT_TRUE(platform.close(file.handle));
}

// cmd passes single quotes on as part of the word: the hints quote a pattern in double quotes.
TEST(WindowsArguments, HintsQuoteThePatternAsWindowsShellsDo) {
  const char* const too_many[] = {"tally", "A", "B", "C"};
  HostOptions options;
  int status = 0;
  std::string out;
  std::string err;
  EXPECT_FALSE(parse_host_arguments(4, too_many, "title", options, status, out, err));
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("tally \"*.TXT\" F"), std::string::npos) << err;
  EXPECT_EQ(err.find('\''), std::string::npos) << err;

  const char* const help[] = {"tally", "--help"};
  out.clear();
  EXPECT_FALSE(parse_host_arguments(2, help, "title", options, status, out, err));
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("\"*.TXT\""), std::string::npos) << out;
  EXPECT_EQ(out.find("'*.TXT'"), std::string::npos) << out;
  EXPECT_EQ(out.find("not available in the Windows build"), std::string::npos) << out;
  EXPECT_NE(out.find("-r, --tree      run in the current directory"), std::string::npos) << out;
}

// Windows users type paths with backslashes and from a drive: a pattern's directory may end in
// `\`, and a path from a root is not taken from the -C directory.
TEST_F(WindowsFiles, PatternDirectoriesTakeBackslashesAndRootedPathsStayAsGiven) {
  fs::create_directory(dir_ / "DATA");
  write("DATA/A.TXT", "a");
  write("DATA/B.DAT", "b");
  const std::string root = narrow(dir_.wstring());
  const std::string data = narrow((dir_ / "DATA").wstring());
  struct Case {
    std::vector<std::string> words;
    std::string directory;  // the drive the pattern's files are on
  };
  const Case cases[] = {
      {{"tally", data + "\\*.TXT"}, data},
      {{"tally", "-C", root, "DATA\\*.TXT"}, root + "/DATA"},
      {{"tally", "-C", root, "DATA/*.TXT"}, root + "/DATA"},
      {{"tally", "-C", root, "--drive", "B=" + data, "B:*.TXT"}, data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back());
    std::vector<const char*> argv;
    for (const std::string& w : c.words) argv.push_back(w.c_str());
    HostOptions o;
    int status = -1;
    std::string out;
    std::string err;
    ASSERT_TRUE(parse_host_arguments(static_cast<int>(argv.size()), argv.data(), "title", o,
                                     status, out, err))
        << err;
    const DriveNumber drive = o.command_line.first.drive;
    ASSERT_NE(drive, 0);
    EXPECT_EQ(o.drive_directories[drive - 1], c.directory);
    WindowsPlatform platform(o);
    SearchRecord record{o.command_line.first, 0};
    SearchResult result{};
    ASSERT_TRUE(platform.find_first(record, result));
    EXPECT_EQ(std::string(result.name.chars, kNameFieldLength), "A       TXT");
    EXPECT_FALSE(platform.find_next(record, result));
  }
}

TEST_F(WindowsFiles, HandlesOfTheWrongKindFail) {
  write("A.TXT", "a");
  WindowsPlatform platform(options());
  Handle reading;
  ASSERT_TRUE(platform.open_read("@:A.TXT", reading));
  WriteResult w = platform.write(reading, 'x');
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, kErrorTransferArea);
  EXPECT_FALSE(platform.write(reading + 100, 'x').ok);
  uint8_t buffer[16];
  EXPECT_FALSE(platform.read(reading + 100, buffer, sizeof buffer).ok);
  EXPECT_TRUE(platform.close(reading));
  EXPECT_FALSE(platform.close(reading));
  EXPECT_EQ(read("A.TXT"), "a");
}

// Ctrl-C and Ctrl-Break set the break flag from the console's own thread; the next service that
// checks it calls the installed handler, once.
class CountingHandler : public BreakHandler {
 public:
  void on_break() override { ++breaks; }
  int breaks = 0;
};

class WindowsBreak : public WindowsFiles {
 protected:
  // The event goes to every program on the console. With output to a console it would reach the
  // one that started the test too; with output elsewhere (as under ctest) the test takes a console
  // of its own, which no other program shares.
  static const char* console_of_its_own() {
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
      return "the event would reach every program on this console";
    }
    FreeConsole();
    if (!AllocConsole()) return "no console could be made";
    return nullptr;
  }

  void expect_handler_reached_once(DWORD event) {
    write("A.TXT", "a");
    if (const char* why_not = console_of_its_own()) GTEST_SKIP() << why_not;
    WindowsPlatform platform(options());
    CountingHandler handler;
    platform.set_break_handler(&handler);
    platform.set_break_checking(true);
    if (!GenerateConsoleCtrlEvent(event, 0)) {
      GTEST_SKIP() << "the console cannot send this event (error " << GetLastError() << ")";
    }
    SearchRecord record{};
    record.spec = spec("A.TXT");
    SearchResult result{};
    // The event arrives on a thread of its own: services run until it has come through.
    for (int i = 0; i < 500 && handler.breaks == 0; ++i) {
      Sleep(10);
      platform.find_first(record, result);
    }
    EXPECT_EQ(handler.breaks, 1);
    EXPECT_TRUE(platform.find_first(record, result));
    EXPECT_EQ(handler.breaks, 1);
  }
};

TEST_F(WindowsBreak, CtrlCReachesTheHandlerAtTheNextService) {
  expect_handler_reached_once(CTRL_C_EVENT);
}

TEST_F(WindowsBreak, CtrlBreakReachesTheHandlerAtTheNextService) {
  expect_handler_reached_once(CTRL_BREAK_EVENT);
}

}  // namespace
}  // namespace tally
