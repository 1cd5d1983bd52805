// Disk images and archives made at test time by Debian's own tools (mkfs.fat and mtools, zip, 7z,
// xorriso, lha, gcab, tar), checked by the built program and compared with its runs on the same
// files unpacked. A test whose tool is missing is skipped and says which.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "host_test_support.h"
#ifdef TALLY_HAVE_LIBARCHIVE
#include "checksum/crc.h"
#include "platform/archive/archive_source.h"
#endif

namespace tally {
namespace {

bool has_tool(const std::string& name) {
  return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` with sh in `dir`, its output discarded; true when it exited 0.
bool sh(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + " ; } >/dev/null 2>&1";
  return system(line.c_str()) == 0;
}

std::string pattern_bytes(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 4093) & 0xFF);
  return s;
}

// The files every container holds, and the list made of them in `dir`; then one file changed
// after the list was made, so that a check has a mismatch to show.
void lay_out_files(const TempDir& dir, bool subdirectory = true) {
  std::filesystem::create_directory(dir / "files");
  dir.write("files/A.TXT", "hello\r\n");
  dir.write("files/BIG.DAT", pattern_bytes(300000, 1));
  dir.write("files/EMPTY.BIN", "");
  dir.write("files/ZED.C", pattern_bytes(5000, 2));
  dir.write("files/CHANGED.TXT", "before");
  dir.write("files/a long name.txt", "not a DOS name");
  if (subdirectory) {
    std::filesystem::create_directory(dir / "files/SUB");
    dir.write("files/SUB/IN.TXT", pattern_bytes(999, 3));
  }
  ASSERT_EQ(run_program(dir / "files", {"*.*", "F"}).status, 0);
  dir.write("files/CHANGED.TXT", "after!");
}

struct Kind {
  const char* name;
  const char* tool;
  const char* file;
  const char* pack;  // run in files/, makes ../FILE
  bool subdirectories;
};

const Kind kKinds[] = {
    {"zip", "zip", "x.zip", "zip -qr ../x.zip .", true},
    {"zip_stored", "zip", "x.zip", "zip -0qr ../x.zip .", true},
    {"7z", "7z", "x.7z", "7z a -bd ../x.7z .", true},
    {"iso", "xorriso", "x.iso", "xorriso -outdev ../x.iso -map . /", true},
    {"lzh", "lha", "x.lzh", "lha a ../x.lzh *", true},
    {"cab", "gcab", "x.cab", "gcab -c ../x.cab *.*", false},
    {"tar", "tar", "x.tar", "tar cf ../x.tar .", true},
    {"tar_gz", "gzip", "x.tgz", "tar czf ../x.tgz .", true},
    {"tar_bz2", "bzip2", "x.tar.bz2", "tar cjf ../x.tar.bz2 .", true},
    {"tar_xz", "xz", "x.tar.xz", "tar cJf ../x.tar.xz .", true},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class ArchiveKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(ArchiveKinds, ChecksAndListsAsOnTheFilesUnpacked) {
  const Kind& kind = GetParam();
#ifndef TALLY_HAVE_LIBARCHIVE
  GTEST_SKIP() << "this build reads no archives: libarchive was not found (libarchive-dev)";
#endif
  if (!has_tool(kind.tool)) GTEST_SKIP() << kind.tool << " is missing (see the README's apt line)";
  TempDir dir;
  lay_out_files(dir, kind.subdirectories);
  ASSERT_TRUE(sh(dir / "files", kind.pack)) << kind.pack;
  const std::string root = dir / "files";
  struct Run {
    std::vector<std::string> inside, unpacked;
    std::string where;
  };
  std::vector<Run> runs = {{{"-C", kind.file}, {}, root},
                           {{"-C", kind.file, "*.*"}, {"*.*"}, root},
                           {{"-C", kind.file, "-q", "--unlisted"}, {"-q", "--unlisted"}, root},
                           {{"-C", kind.file, "-r"}, {"-r"}, root}};
  if (kind.subdirectories) {
    runs.push_back({{"-C", std::string(kind.file) + "/SUB", "*.*"}, {"*.*"}, root + "/SUB"});
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.inside.back());
    const Ran unpacked = run_program(run.where, run.unpacked);
    const Ran inside = run_program(dir.path(), run.inside);
    EXPECT_EQ(inside.out, unpacked.out);
    EXPECT_EQ(inside.status, unpacked.status) << inside.err;
  }
  // The clean check shows the changed file's mismatch, as on the host.
  const Ran check = run_program(dir.path(), {"-C", kind.file});
  EXPECT_NE(check.out.find("CHANGED .TXT"), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 1);
  // No hint drawn from a host directory of the same name as the one inside ("/" here).
  EXPECT_EQ(check.err.find("tally: no list"), std::string::npos) << check.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, ArchiveKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

struct FatKind {
  const char* name;
  const char* make;  // makes x.img
};

const FatKind kFatKinds[] = {
    {"fat12", "mkfs.fat -C -F 12 x.img 1440"},
    {"fat16", "mkfs.fat -C -F 16 x.img 20000"},
    {"fat32", "mkfs.fat -C -F 32 -s 1 x.img 40000"},
};

void PrintTo(const FatKind& kind, std::ostream* out) { *out << kind.name; }

class FatKinds : public ::testing::TestWithParam<FatKind> {};

// The directory's order on disk is the order mcopy wrote it in, not the names' order; a byte
// changed through mtools is a mismatch.
TEST_P(FatKinds, ChecksInTheOrderOnDiskAndSeesAByteChanged) {
  if (!has_tool("mkfs.fat") || !has_tool("mcopy")) GTEST_SKIP() << "mkfs.fat or mcopy is missing (dosfstools, mtools)";
  TempDir dir;
  lay_out_files(dir);
  dir.write("files/CHANGED.TXT", "before");  // clean
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const std::string put = "mcopy -i x.img files/";
  ASSERT_TRUE(sh(dir.path(), std::string(GetParam().make) + " && mmd -i x.img ::SUB && " + put +
                                 "ZED.C ::ZED.C && " + put + "TALYLIST.CRC ::TALYLIST.CRC && " + put +
                                 "A.TXT ::A.TXT && " + put + "BIG.DAT ::BIG.DAT && " + put +
                                 "EMPTY.BIN ::EMPTY.BIN && " + put + "CHANGED.TXT ::CHANGED.TXT && " +
                                 put + "SUB/IN.TXT ::SUB/IN.TXT && mcopy -i x.img 'files/a long name.txt' ::"));
  const Ran listed = run_program(dir.path(), {"-C", "x.img", "*.*"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const char* order[] = {"ZED     .C", "TALYLIST.CRC", "A       .TXT", "BIG     .DAT", "EMPTY   .BIN",
                         "CHANGED .TXT", "ALONGN~1.TXT"};
  size_t at = 0;
  for (const char* name : order) {
    const size_t found = listed.out.find(name, at);
    EXPECT_NE(found, std::string::npos) << name << " in order in\n" << listed.out;
    if (found != std::string::npos) at = found;
  }
  const Ran clean = run_program(dir.path(), {"-C", "x.img"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(run_program(dir.path(), {"-C", "x.img/SUB", "*.*"}).out,
            run_program(dir / "files/SUB", {"*.*"}).out);
  // One byte changed inside the image, through mtools.
  std::string big = dir.read("files/BIG.DAT");
  big[123456] = static_cast<char>(big[123456] ^ 1);
  dir.write("BIG.DAT", big);
  ASSERT_TRUE(sh(dir.path(), "mcopy -o -i x.img BIG.DAT ::BIG.DAT"));
  const Ran changed = run_program(dir.path(), {"-C", "x.img"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.out.find("BIG     .DAT - "), std::string::npos);
  EXPECT_EQ(changed.out.find("BIG     .DAT - " ) , changed.out.find("BIG     .DAT - "));
  EXPECT_EQ(changed.out.find("Quantity of file CRC that matched - 5"), std::string::npos) << changed.out;
}

INSTANTIATE_TEST_SUITE_P(Tools, FatKinds, ::testing::ValuesIn(kFatKinds),
                         [](const ::testing::TestParamInfo<FatKind>& info) { return std::string(info.param.name); });

// A tree holding a ZIP below a subdirectory and a FAT image at its top, each with a list made
// before it was packed: --archives walks each as a directory of its own under its path, right
// after its directory's run; without it they are plain files.
TEST(ContainersInATree, ArchivesWalksEachAsADirectoryAndCountsItInTheTotal) {
#ifndef TALLY_HAVE_LIBARCHIVE
  GTEST_SKIP() << "this build reads no archives: libarchive was not found (libarchive-dev)";
#endif
  if (!has_tool("zip") || !has_tool("mkfs.fat") || !has_tool("mcopy")) {
    GTEST_SKIP() << "zip, mkfs.fat or mcopy is missing (zip, dosfstools, mtools)";
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "scratch");
  std::filesystem::create_directories(dir / "tree/sub");
  dir.write("scratch/A.TXT", "hello\r\n");
  dir.write("scratch/B.DAT", pattern_bytes(7000, 4));
  ASSERT_EQ(run_program(dir / "scratch", {"*.*", "F"}).status, 0);
  dir.write("tree/TOP.TXT", "top\r\n");
  ASSERT_EQ(run_program(dir / "tree", {"TOP.TXT", "F"}).status, 0);
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  ASSERT_TRUE(sh(dir / "scratch",
                 "zip -q ../tree/sub/GAMES.ZIP A.TXT B.DAT TALYLIST.CRC && "
                 "mkfs.fat -C ../tree/FLOPPY.IMG 1440 && "
                 "mcopy -i ../tree/FLOPPY.IMG A.TXT B.DAT TALYLIST.CRC ::/"));
  const std::string tree = dir / "tree";

  const Ran clean = run_program(tree, {"-r", "--archives"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  // Depth first: the top's own run, its image, then sub (no list) and the archive in it.
  const size_t top = clean.out.find("==> .\r\n");
  const size_t image = clean.out.find("==> FLOPPY.IMG\r\n");
  const size_t archive = clean.out.find("==> sub/GAMES.ZIP\r\n");
  ASSERT_NE(top, std::string::npos) << clean.out;
  ASSERT_NE(image, std::string::npos) << clean.out;
  ASSERT_NE(archive, std::string::npos) << clean.out;
  EXPECT_LT(top, image);
  EXPECT_LT(image, archive);
  const std::string image_block = clean.out.substr(image, archive - image);
  const std::string archive_block = clean.out.substr(archive);
  for (const std::string& block : {image_block, archive_block}) {
    EXPECT_NE(block.find("A       .TXT - "), std::string::npos) << block;
    EXPECT_NE(block.find("B       .DAT - "), std::string::npos) << block;
    EXPECT_NE(block.find("Quantity of file CRC that matched - 2\r\n"), std::string::npos) << block;
  }
  EXPECT_NE(clean.out.find("TOTAL: 3 directories\r\nQuantity of file CRC that matched - 5\r\n"),
            std::string::npos)
      << clean.out;

  // Without --archives they are plain files: only the top is checked.
  const Ran plain = run_program(tree, {"-r"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("FLOPPY.IMG"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("GAMES.ZIP"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("TOTAL: 1 directories\r\nQuantity of file CRC that matched - 1\r\n"),
            std::string::npos)
      << plain.out;

  // The JSON objects name the files under the container's path.
  const Ran json = run_program(tree, {"-r", "--archives", "--json"});
  EXPECT_NE(json.out.find("\"path\":\"sub/GAMES.ZIP/B.DAT\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"type\":\"total\",\"directories\":3,\"matched\":5,"), std::string::npos)
      << json.out;

  // One member changed in the archive: a mismatch there, and the walk's status is 1.
  dir.write("scratch/B.DAT", pattern_bytes(7000, 5));
  ASSERT_TRUE(sh(dir / "scratch", "zip -q ../tree/sub/GAMES.ZIP B.DAT"));
  const Ran changed = run_program(tree, {"-r", "--archives"});
  EXPECT_EQ(changed.status, 1) << changed.out;
  const size_t changed_archive = changed.out.find("==> sub/GAMES.ZIP\r\n");
  ASSERT_NE(changed_archive, std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find("Quantity of file CRC that did not match - 1\r\n", changed_archive),
            std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find("TOTAL: 3 directories\r\nQuantity of file CRC that matched - 4\r\n"
                             "Quantity of file CRC that did not match - 1\r\n"),
            std::string::npos)
      << changed.out;
}

#ifdef TALLY_HAVE_LIBARCHIVE

// Runs the built program in `dir` and measures its largest resident size, in KiB.
Ran run_measured(const std::string& dir, const std::vector<std::string>& args, long& max_kib) {
  Ran ran;
  const std::string out = dir + "/.out", err = dir + "/.err";
  std::vector<char*> argv = arguments(args);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
    execv(TALLY_BINARY, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  struct rusage usage {};
  wait4(pid, &wstatus, 0, &usage);
  max_kib = usage.ru_maxrss;
  ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream o(out, std::ios::binary), e(err, std::ios::binary);
  ran.out.assign(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>());
  ran.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return ran;
}

std::string crc_line(const std::string& out, const std::string& name) {
  const size_t at = out.find(name);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find("\r\n", at) - at);
}

TEST(ArchiveHostile, AZipBombTakesBoundedMemoryAndGivesTheCrcOfWhatItHolds) {
  if (!has_tool("zip")) GTEST_SKIP() << "zip is missing";
  TempDir dir;
  std::filesystem::create_directory(dir / "files");
  // 256 MiB of zeros pack into some 250 KiB.
  ASSERT_TRUE(sh(dir / "files", "truncate -s 256M ZEROS.BIN && zip -q ../bomb.zip ZEROS.BIN"));
  long kib = 0;
  const Ran ran = run_measured(dir.path(), {"-C", "bomb.zip", "*.*"}, kib);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const Ran unpacked = run_program(dir / "files", {"*.*"});
  EXPECT_EQ(crc_line(ran.out, "ZEROS"), crc_line(unpacked.out, "ZEROS"));
  EXPECT_NE(crc_line(ran.out, "ZEROS"), "");
  EXPECT_LT(kib, 64 * 1024) << "largest resident size in KiB";
}

TEST(ArchiveHostile, NamesThatClimbOutOfTheArchiveAreNotSeen) {
  if (!has_tool("tar")) GTEST_SKIP() << "tar is missing";
  TempDir dir;
  dir.write("PASSWD", "root:x:0:0\n");
  dir.write("SAFE.TXT", "safe\n");
  ASSERT_TRUE(sh(dir.path(), "tar -P --transform='s,^PASSWD,../../etc/PASSWD,' -cf evil.tar PASSWD SAFE.TXT"
                             " && tar -P --transform='s,^SAFE,/SAFE2,' -rf evil.tar SAFE.TXT"));
  ASSERT_TRUE(sh(dir.path(), "tar tPf evil.tar | grep -q '^\\.\\./\\.\\./etc/PASSWD$'"));
  const Ran ran = run_program(dir.path(), {"-C", "evil.tar", "*.*"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("SAFE    .TXT"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("SAFE2   .TXT"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("PASSWD"), std::string::npos) << ran.out;
  for (const char* where : {"evil.tar/../../etc", "evil.tar/../etc", "evil.tar/etc"}) {
    const Ran climb = run_program(dir.path(), {"-C", where, "*.*"});
    EXPECT_EQ(climb.status, 2) << where;
    EXPECT_EQ(climb.out.find("PASSWD"), std::string::npos) << where;
  }
}

TEST(ArchiveHostile, AMemberThatCannotBeReadFailsWithTheLibrarysReason) {
  if (!has_tool("zip")) GTEST_SKIP() << "zip is missing";
  TempDir dir;
  std::filesystem::create_directory(dir / "files");
  dir.write("files/GOOD.TXT", "good\n");
  dir.write("files/SECRET.TXT", pattern_bytes(4000, 4));
  dir.write("files/STORED.DAT", std::string(3000, 'S'));
  ASSERT_TRUE(sh(dir / "files", "zip -q -P pw ../enc.zip SECRET.TXT && zip -q ../enc.zip GOOD.TXT && "
                                "zip -q -0 ../crc.zip STORED.DAT GOOD.TXT"));
  // A byte of the stored member's data changed: its stored CRC no longer holds.
  std::string crc = dir.read("crc.zip");
  const size_t data = crc.find(std::string(100, 'S'));
  ASSERT_NE(data, std::string::npos);
  crc[data + 1500] = 'T';
  dir.write("crc.zip", crc);
  struct Case {
    const char* archive;
    const char* member;
    const char* reason_of;
  };
  for (const Case& c : {Case{"enc.zip", "SECRET  .TXT", "SECRET.TXT: Passphrase required"},
                        Case{"crc.zip", "STORED  .DAT", "STORED.DAT: ZIP bad CRC"}}) {
    SCOPED_TRACE(c.archive);
    const Ran ran = run_program(dir.path(), {"-C", c.archive, "*.*"});
    const std::string line = crc_line(ran.out, c.member);
    EXPECT_NE(line.find("++Read failed++"), std::string::npos) << ran.out;
    EXPECT_FALSE(std::regex_search(line, std::regex("CRC = [0-9A-F]{2} [0-9A-F]{2}"))) << line;
    EXPECT_NE(crc_line(ran.out, "GOOD    .TXT").find("CRC = "), std::string::npos) << ran.out;
    // The member's name and the library's reason.
    EXPECT_NE(ran.err.find(std::string("tally: ") + c.reason_of), std::string::npos) << ran.err;
    EXPECT_NE(ran.status, 0);
  }
}

// Reads every member of `archive`, in `order`, through the archive source: the bytes they hold.
std::vector<std::string> read_members(const std::string& archive, const std::vector<std::string>& order,
                                      uint64_t& restarts) {
  std::string reason;
  auto source = ArchiveSource::open(archive, reason);
  std::vector<std::string> got;
  if (source == nullptr) return got;
  SourceError error;
  const int top = source->open_directory("/", error);
  for (const std::string& name : order) {
    SourceFile file = -1;
    FileFacts facts;
    std::string bytes;
    if (top >= 0 && source->open_file(top, name, ReadKind::kExamine, file, facts, error)) {
      uint8_t block[7000];
      for (int64_t n; (n = source->read(file, block, sizeof block, error)) > 0;) bytes.append(reinterpret_cast<char*>(block), static_cast<size_t>(n));
      source->close_file(file, error);
    }
    got.push_back(bytes);
  }
  restarts = source->restarts();
  return got;
}

TEST(ArchiveOrder, MembersAskedForInAnyOrderAreEachReadOnce) {
  if (!has_tool("zip") || !has_tool("gzip")) GTEST_SKIP() << "zip or gzip is missing";
  TempDir dir;
  const std::vector<std::string> names = {"M1.DAT", "M2.DAT", "M3.DAT", "M4.DAT", "M5.DAT"};
  std::vector<std::string> contents;
  for (size_t i = 0; i < names.size(); ++i) {
    contents.push_back(pattern_bytes(20000 + i * 3000, static_cast<int>(i)));
    dir.write(names[i], contents.back());
  }
  ASSERT_TRUE(sh(dir.path(), "zip -q o.zip M1.DAT M2.DAT M3.DAT M4.DAT M5.DAT && tar czf o.tgz M1.DAT M2.DAT M3.DAT M4.DAT M5.DAT"));
  const std::vector<size_t> order = {4, 0, 2, 1, 3};
  std::vector<std::string> asked, want;
  for (size_t i : order) {
    asked.push_back(names[i]);
    want.push_back(contents[i]);
  }
  for (const char* archive : {"o.zip", "o.tgz"}) {
    SCOPED_TRACE(archive);
    uint64_t restarts = 99;
    EXPECT_EQ(read_members(dir / archive, asked, restarts), want);
    EXPECT_EQ(restarts, 0u);
    // Asked for twice, a member is read again from the start.
    std::vector<std::string> twice = asked;
    twice.push_back(names[0]);
    std::vector<std::string> twice_want = want;
    twice_want.push_back(contents[0]);
    EXPECT_EQ(read_members(dir / archive, twice, restarts), twice_want);
    EXPECT_EQ(restarts, 1u);
  }
}

// The file CRC of `bytes` a byte at a time, completed with zero bytes to a whole record.
uint16_t reference_crc(const std::string& bytes) {
  FileCrc crc = 0;
  for (char c : bytes) crc = crc_step(crc, static_cast<uint8_t>(c));
  for (size_t n = bytes.size(); n % kRecordSize != 0; ++n) crc = crc_step(crc, 0);
  return crc;
}

// What the source gave for one member asked for as a run asks for a file's CRC: the CRC it
// served before any read, or else the bytes read, or the reason the read failed.
struct Asked {
  bool served = false;
  uint16_t crc = 0;
  std::string bytes;
  std::string failure;
};

// The members of `order` at the places `read` marks are read without their CRC being asked for.
std::vector<Asked> ask_crcs(ArchiveSource& source, const std::vector<std::string>& order,
                            const std::vector<bool>& read = {}) {
  std::vector<Asked> got;
  SourceError error;
  const int top = source.open_directory("/", error);
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string& name = order[k];
    Asked asked;
    SourceFile file = -1;
    FileFacts facts;
    if (top >= 0 && source.open_file(top, name, ReadKind::kExamine, file, facts, error)) {
      asked.served = !(k < read.size() && read[k]) && source.known_crc(file, asked.crc);
      if (!asked.served) {
        uint8_t block[7000];
        int64_t n;
        while ((n = source.read(file, block, sizeof block, error)) > 0) {
          asked.bytes.append(reinterpret_cast<char*>(block), static_cast<size_t>(n));
        }
        if (n < 0) asked.failure = error.reason;
      }
      source.close_file(file, error);
    } else {
      asked.failure = "not opened: " + error.reason;
    }
    got.push_back(asked);
  }
  return got;
}

TEST(ArchiveCrc, ServedCrcsAreThoseOfTheMembersBytesInAnyOrder) {
  if (!has_tool("zip") || !has_tool("gzip")) GTEST_SKIP() << "zip or gzip is missing";
  TempDir dir;
  // Sizes about a record's edges, members read ahead several at a time, and one too large to be
  // read whole for its CRC: that one is read as before.
  const std::vector<size_t> sizes = {0, 1, 127, 128, 129, 4000, 70000, 200000, 300001,
                                     static_cast<size_t>(kArchiveAheadBytes) + 1, 5};
  std::vector<std::string> names, contents;
  std::string all;
  for (size_t i = 0; i < sizes.size(); ++i) {
    names.push_back("M" + std::to_string(i) + ".DAT");
    contents.push_back(pattern_bytes(sizes[i], static_cast<int>(i) + 7));
    dir.write(names.back(), contents.back());
    all += " " + names.back();
  }
  ASSERT_TRUE(sh(dir.path(), "zip -q d.zip" + all + " && zip -q -0 s.zip" + all + " && tar czf t.tgz" + all));
  std::vector<size_t> backwards;
  for (size_t i = sizes.size(); i-- > 0;) backwards.push_back(i);
  std::vector<size_t> onwards(backwards.rbegin(), backwards.rend());
  // A member asked for twice comes again from a reading started anew.
  std::vector<size_t> twice = {2, 6, 2, 7};
  for (const char* archive : {"d.zip", "s.zip", "t.tgz"}) {
    for (const std::vector<size_t>* order : {&onwards, &backwards, &twice}) {
      SCOPED_TRACE(std::string(archive) + (order == &onwards ? " onwards" : order == &backwards ? " backwards" : " twice"));
      std::string reason;
      auto source = ArchiveSource::open(dir / archive, reason);
      ASSERT_NE(source, nullptr) << reason;
      std::vector<std::string> asked;
      for (size_t i : *order) asked.push_back(names[i]);
      const std::vector<Asked> got = ask_crcs(*source, asked);
      ASSERT_EQ(got.size(), order->size());
      for (size_t k = 0; k < order->size(); ++k) {
        const size_t i = (*order)[k];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(got[k].failure, "");
        // Served for every small member, and for the large one only once kept on the way to
        // another: in the archive's order it is streamed.
        if (sizes[i] <= kArchiveAheadBytes || order == &onwards) {
          EXPECT_EQ(got[k].served, sizes[i] <= kArchiveAheadBytes);
        }
        if (got[k].served) {
          EXPECT_EQ(got[k].crc, reference_crc(contents[i]));
        } else {
          EXPECT_TRUE(got[k].bytes == contents[i]) << got[k].bytes.size() << " bytes";
        }
      }
      EXPECT_EQ(source->restarts(), order == &twice ? 1u : 0u);
    }
  }
}

TEST(ArchiveCrc, MembersReadAheadAndThenReadGiveTheirBytes) {
  if (!has_tool("zip") || !has_tool("tar")) GTEST_SKIP() << "zip or tar is missing";
  TempDir dir;
  std::vector<std::string> names, contents;
  std::string all;
  for (int i = 0; i < 8; ++i) {
    names.push_back("M" + std::to_string(i) + ".DAT");
    contents.push_back(pattern_bytes(30000 + static_cast<size_t>(i) * 7777, i + 3));
    dir.write(names.back(), contents.back());
    all += " " + names.back();
  }
  ASSERT_TRUE(sh(dir.path(), "zip -q -0 s.zip" + all + " && zip -q d.zip" + all + " && tar cf t.tar" + all));
  // M0's CRC reads M1 to M4 ahead. M2 is read; M4's CRC is asked for with M1 and M3 passed over
  // on the way, then those two are read; the rest is asked for.
  const std::vector<size_t> order = {0, 2, 4, 1, 3, 5, 6, 7};
  const std::vector<bool> read = {false, true, false, true, true, false, false, false};
  std::vector<std::string> asked;
  for (size_t i : order) asked.push_back(names[i]);
  for (const char* archive : {"s.zip", "d.zip", "t.tar"}) {
    SCOPED_TRACE(archive);
    std::string reason;
    auto source = ArchiveSource::open(dir / archive, reason);
    ASSERT_NE(source, nullptr) << reason;
    const std::vector<Asked> got = ask_crcs(*source, asked, read);
    ASSERT_EQ(got.size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      SCOPED_TRACE(names[order[k]]);
      EXPECT_EQ(got[k].failure, "");
      EXPECT_EQ(got[k].served, !read[k]);
      if (got[k].served) {
        EXPECT_EQ(got[k].crc, reference_crc(contents[order[k]]));
      } else {
        EXPECT_TRUE(got[k].bytes == contents[order[k]]) << got[k].bytes.size() << " bytes";
      }
    }
    EXPECT_EQ(source->restarts(), 0u);
    EXPECT_EQ(source->held_bytes(), 0u);
  }
}

TEST(ArchiveCrc, TheHolesOfASparseMemberAreZeroBytes) {
  if (!has_tool("tar") || !has_tool("truncate") || !has_tool("dd")) GTEST_SKIP() << "tar, truncate or dd is missing";
  TempDir dir;
  // Holes in the middle and at the end, which the archive records only by the member's size.
  ASSERT_TRUE(sh(dir.path(), "printf head > HOLES.DAT && truncate -s 300000 HOLES.DAT && "
                             "printf mid | dd of=HOLES.DAT bs=1 seek=150000 conv=notrunc && "
                             "truncate -s 600000 HOLES.DAT && printf x > A.TXT && printf y > Z.TXT && "
                             "tar --sparse -cf s.tar A.TXT HOLES.DAT Z.TXT"));
  ASSERT_TRUE(sh(dir.path(), "tar tvf s.tar | grep -q 600000"));
  const std::string holes = dir.read("HOLES.DAT");
  ASSERT_EQ(holes.size(), 600000u);
  struct Case {
    const char* how;
    std::vector<std::string> order;
    std::vector<bool> read;
  };
  // Its CRC read ahead after A's, read whole when asked for, kept on the way to Z, or read.
  for (const Case& c : {Case{"ahead", {"A.TXT", "HOLES.DAT"}, {}}, Case{"asked", {"HOLES.DAT"}, {}},
                        Case{"kept", {"Z.TXT", "HOLES.DAT"}, {}}, Case{"read", {"HOLES.DAT"}, {true}}}) {
    SCOPED_TRACE(c.how);
    std::string reason;
    auto source = ArchiveSource::open(dir / "s.tar", reason);
    ASSERT_NE(source, nullptr) << reason;
    const std::vector<Asked> got = ask_crcs(*source, c.order, c.read);
    const Asked& last = got.back();
    EXPECT_EQ(last.failure, "");
    if (last.served) {
      EXPECT_EQ(last.crc, reference_crc(holes));
    } else {
      EXPECT_TRUE(last.bytes == holes) << last.bytes.size() << " bytes";
    }
    EXPECT_EQ(last.served, c.read.empty());
  }
}

TEST(ArchiveCrc, MembersAreReadAheadOnlyAFewPlacesAfterTheOneAskedFor) {
  if (!has_tool("zip")) GTEST_SKIP() << "zip is missing";
  TempDir dir;
  std::string all;
  std::vector<std::string> names;
  const size_t size = 10000;
  for (int i = 0; i < 40; ++i) {
    names.push_back("F" + std::to_string(100 + i) + ".DAT");
    dir.write(names.back(), pattern_bytes(size, i));
    all += " " + names.back();
  }
  ASSERT_TRUE(sh(dir.path(), "zip -q -0 m.zip" + all));
  std::string reason;
  auto source = ArchiveSource::open(dir / "m.zip", reason);
  ASSERT_NE(source, nullptr) << reason;
  SourceError error;
  const int top = source->open_directory("/", error);
  ASSERT_GE(top, 0) << error.reason;
  uint64_t most = 0;
  for (const std::string& name : names) {
    SourceFile file = -1;
    FileFacts facts;
    ASSERT_TRUE(source->open_file(top, name, ReadKind::kExamine, file, facts, error)) << name;
    uint16_t crc = 0;
    EXPECT_TRUE(source->known_crc(file, crc)) << name;
    source->close_file(file, error);
    most = std::max(most, source->held_bytes());
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kArchiveAheadMembers * size);
  EXPECT_EQ(source->restarts(), 0u);
}

TEST(ArchiveCrc, MembersPassedOverGiveUpTheBlocksOfTheFileTheyHold) {
  if (!has_tool("zip")) GTEST_SKIP() << "zip is missing";
  TempDir dir;
  std::string all;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("F" + std::to_string(100 + i) + ".DAT");
    dir.write(names.back(), pattern_bytes(20000, i));
    all += " " + names.back();
  }
  ASSERT_TRUE(sh(dir.path(), "zip -q -0 m.zip" + all));
  // Every fifth member's CRC: the four after each are read ahead, left where they were read, and
  // passed over; kept, they must not keep the blocks they were read in.
  std::vector<std::string> asked;
  for (size_t i = 0; i < names.size(); i += 5) asked.push_back(names[i]);
  std::string reason;
  auto source = ArchiveSource::open(dir / "m.zip", reason);
  ASSERT_NE(source, nullptr) << reason;
  const std::vector<Asked> got = ask_crcs(*source, asked);
  for (const Asked& one : got) EXPECT_TRUE(one.served);
  EXPECT_GT(source->held_bytes(), 0u);
  EXPECT_GE(source->file_blocks(), 1u);
  EXPECT_LE(source->file_blocks(), 2 * kArchiveAheadMembers);
}

TEST(ArchiveCrc, AMemberThatCannotBeReadAfterAServedOneStillFails) {
  if (!has_tool("zip")) GTEST_SKIP() << "zip is missing";
  TempDir dir;
  std::filesystem::create_directory(dir / "files");
  const std::vector<std::string> good = {"A.DAT", "C.DAT", "E.DAT"};
  for (size_t i = 0; i < good.size(); ++i) dir.write("files/" + good[i], pattern_bytes(9000 + i * 1000, static_cast<int>(i)));
  dir.write("files/BAD.DAT", std::string(3000, 'S'));
  dir.write("files/SECRET.DAT", pattern_bytes(4000, 9));
  ASSERT_EQ(run_program(dir / "files", {"*.*", "F"}).status, 0);
  // In the archive's order: a good member, one whose stored CRC no longer holds, a good one, an
  // encrypted one, a good one; every one after the first is read ahead of the run.
  ASSERT_TRUE(sh(dir / "files", "zip -q -0 ../x.zip TALYLIST.CRC A.DAT BAD.DAT C.DAT && "
                                "zip -q -0 -P pw ../x.zip SECRET.DAT && zip -q -0 ../x.zip E.DAT"));
  std::string bytes = dir.read("x.zip");
  const size_t data = bytes.find(std::string(100, 'S'));
  ASSERT_NE(data, std::string::npos);
  bytes[data + 1500] = 'T';
  dir.write("x.zip", bytes);

  std::string reason;
  auto source = ArchiveSource::open(dir / "x.zip", reason);
  ASSERT_NE(source, nullptr) << reason;
  const std::vector<Asked> got = ask_crcs(*source, {"A.DAT", "BAD.DAT", "C.DAT", "SECRET.DAT", "E.DAT"});
  ASSERT_EQ(got.size(), 5u);
  for (size_t k : {0, 2, 4}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(got[k].served);
    EXPECT_EQ(got[k].crc, reference_crc(dir.read("files/" + good[k / 2])));
  }
  EXPECT_FALSE(got[1].served);
  EXPECT_EQ(got[1].bytes, "");
  EXPECT_EQ(got[1].failure.rfind("ZIP bad CRC", 0), 0u) << got[1].failure;
  EXPECT_FALSE(got[3].served);
  EXPECT_EQ(got[3].bytes, "");
  EXPECT_EQ(got[3].failure.rfind("Passphrase required", 0), 0u) << got[3].failure;
  EXPECT_EQ(source->restarts(), 0u);

  // The same through a check of the list inside the archive.
  const Ran check = run_program(dir.path(), {"-C", "x.zip"});
  for (const char* name : {"A       .DAT", "C       .DAT", "E       .DAT"}) {
    EXPECT_NE(crc_line(check.out, name).find("*Match*"), std::string::npos) << check.out;
  }
  for (const char* name : {"BAD     .DAT", "SECRET  .DAT"}) {
    const std::string line = crc_line(check.out, name);
    EXPECT_NE(line.find("++Read failed++"), std::string::npos) << check.out;
    EXPECT_EQ(line.find("Match"), std::string::npos) << line;
  }
  EXPECT_NE(check.err.find("BAD.DAT: ZIP bad CRC"), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("SECRET.DAT: Passphrase required"), std::string::npos) << check.err;
  EXPECT_NE(check.status, 0);
}

// No free tool on Debian makes a RAR archive, so the test lays one out itself: the RAR 1.5-4.x
// layout, each member stored (method 0x30), with its CRC-32 and each header's own 16-bit check.
uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_le(std::string& out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A header: its 16-bit check (the low half of the CRC-32 of the rest), then the rest.
std::string rar_block(const std::string& rest) {
  std::string block;
  put_le(block, crc32_of(rest) & 0xFFFF, 2);
  return block + rest;
}

struct RarMember {
  std::string name;
  std::string bytes;
};

std::string rar_archive(const std::vector<RarMember>& members) {
  std::string out("Rar!\x1a\x07\x00", 7);
  std::string main_header;
  put_le(main_header, 0x73, 1);  // the archive header
  put_le(main_header, 0, 2);     // flags
  put_le(main_header, 13, 2);    // its size
  put_le(main_header, 0, 6);     // reserved
  out += rar_block(main_header);
  for (const RarMember& member : members) {
    std::string header;
    put_le(header, 0x74, 1);                        // a file header
    put_le(header, 0x8000, 2);                      // flags: data follows
    put_le(header, 32 + member.name.size(), 2);     // its size
    put_le(header, member.bytes.size(), 4);         // packed size
    put_le(header, member.bytes.size(), 4);         // unpacked size
    put_le(header, 0, 1);                           // made on MS-DOS
    put_le(header, crc32_of(member.bytes), 4);
    put_le(header, (46u << 25) | (12u << 21) | (13u << 16), 4);  // 13 Dec 2026, 00:00
    put_le(header, 20, 1);                          // version needed: 2.0
    put_le(header, 0x30, 1);                        // stored
    put_le(header, member.name.size(), 2);
    put_le(header, 0x20, 4);                        // the archive attribute
    header += member.name;
    out += rar_block(header) + member.bytes;
  }
  std::string end;
  put_le(end, 0x7B, 1);  // the end of the archive
  put_le(end, 0x4000, 2);
  put_le(end, 7, 2);
  return out + rar_block(end);
}

// A RAR archive is read like the others: its list checked inside it as on the files unpacked, and
// a member cut short is "++Read failed++" with the library's reason. (The library does not check
// a stored member's CRC-32, and tells it to no one: a member changed inside shows only against
// the list.)
TEST(ArchiveRar, ChecksAStoredRarAsOnTheFilesUnpacked) {
  TempDir dir;
  std::filesystem::create_directory(dir / "files");
  const std::vector<std::string> names = {"ONE.DAT", "TWO.DAT", "THREE.TXT", "CUT.DAT"};
  for (size_t i = 0; i < names.size(); ++i) {
    dir.write("files/" + names[i], pattern_bytes(700 + 1000 * i, static_cast<int>(i)));
  }
  ASSERT_EQ(run_program(dir / "files", {"*.*", "F"}).status, 0);
  std::vector<RarMember> members = {{"TALYLIST.CRC", dir.read("files/TALYLIST.CRC")}};
  for (const std::string& name : names) members.push_back({name, dir.read("files/" + name)});
  const std::string archive = rar_archive(members);
  dir.write("x.rar", archive);
  const Ran unpacked = run_program(dir / "files", {});
  const Ran inside = run_program(dir.path(), {"-C", "x.rar"});
  EXPECT_EQ(inside.out, unpacked.out) << inside.err;
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(run_program(dir.path(), {"-C", "x.rar", "*.*"}).out,
            run_program(dir / "files", {"*.*"}).out);

  // The last member's data cut short by 100 bytes (and the end of the archive with it).
  dir.write("x.rar", archive.substr(0, archive.size() - 7 - 100));
  const Ran cut = run_program(dir.path(), {"-C", "x.rar"});
  EXPECT_NE(crc_line(cut.out, "CUT     .DAT").find("++Read failed++"), std::string::npos)
      << cut.out;
  for (const char* name : {"ONE     .DAT", "TWO     .DAT", "THREE   .TXT"}) {
    EXPECT_NE(crc_line(cut.out, name).find("*Match*"), std::string::npos) << cut.out;
  }
  EXPECT_NE(cut.err.find("CUT.DAT: Truncated"), std::string::npos) << cut.err;
  EXPECT_NE(cut.status, 0);
}

#endif  // TALLY_HAVE_LIBARCHIVE

}  // namespace
}  // namespace tally
