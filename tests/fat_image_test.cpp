// Disk images made byte by byte by the tests themselves: the DOS view of a FAT volume (on-disk
// order, stored 8.3 names, hidden, system, label, deleted and long-name entries not seen), early
// floppies and partitioned disks, and damaged volumes that must fail with a reason, never give
// a CRC of part of a file and never hang. Also the read-only rule and the -C path split.
#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "platform/host/host_args.h"
#include "platform/image/fat_source.h"

namespace tally {
namespace {

// A FAT12 volume laid out as a floppy's: one reserved sector, two FATs, a fixed root directory.
struct FloppyLayout {
  uint32_t total_sectors = 2880;
  uint32_t cluster_sectors = 1;
  uint32_t fat_sectors = 9;
  uint32_t root_entries = 224;
  uint8_t media = 0xF0;
  bool boot_sector = true;  // false: an early floppy without a parameter block
};

class Floppy {
 public:
  explicit Floppy(FloppyLayout layout = {}) : l_(layout), bytes_(layout.total_sectors * 512, 0) {
    uint8_t* b = bytes_.data();
    if (l_.boot_sector) {
      b[0] = 0xEB;
      b[1] = 0x3C;
      b[2] = 0x90;
      memcpy(b + 3, "TESTDISK", 8);
      put16(11, 512);
      b[13] = static_cast<uint8_t>(l_.cluster_sectors);
      put16(14, 1);
      b[16] = 2;
      put16(17, static_cast<uint16_t>(l_.root_entries));
      put16(19, static_cast<uint16_t>(l_.total_sectors));
      b[21] = l_.media;
      put16(22, static_cast<uint16_t>(l_.fat_sectors));
      b[510] = 0x55;
      b[511] = 0xAA;
    }
    set_fat(0, 0xF00 | l_.media);
    set_fat(1, 0xFFF);
  }

  void set_fat(uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint8_t* p = bytes_.data() + 512 + copy * l_.fat_sectors * 512 + cluster + cluster / 2;
      if ((cluster & 1) != 0) {
        p[0] = static_cast<uint8_t>((p[0] & 0x0F) | ((value & 0x0F) << 4));
        p[1] = static_cast<uint8_t>(value >> 4);
      } else {
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
      }
    }
  }

  uint32_t cluster_bytes() const { return l_.cluster_sectors * 512; }
  uint8_t* root() { return bytes_.data() + (1 + 2 * l_.fat_sectors) * 512; }
  uint8_t* cluster(uint32_t c) {
    const uint32_t data = 1 + 2 * l_.fat_sectors + (l_.root_entries * 32 + 511) / 512;
    return bytes_.data() + (data + (c - 2) * l_.cluster_sectors) * 512;
  }

  // Entry `index` of the directory at `dir`: an 11-character name as stored.
  static void entry(uint8_t* dir, int index, const char* name11, uint8_t attributes,
                    uint32_t first_cluster, uint32_t size) {
    uint8_t* e = dir + index * 32;
    memcpy(e, name11, 11);
    e[11] = attributes;
    e[26] = static_cast<uint8_t>(first_cluster);
    e[27] = static_cast<uint8_t>(first_cluster >> 8);
    for (int k = 0; k < 4; ++k) e[28 + k] = static_cast<uint8_t>(size >> (8 * k));
  }

  // A file in consecutive clusters from `first`, its chain ended; the clusters it took.
  uint32_t file(uint8_t* dir, int index, const char* name11, const std::string& data,
                uint32_t first, uint8_t attributes = 0x20) {
    entry(dir, index, name11, attributes, data.empty() ? 0 : first, static_cast<uint32_t>(data.size()));
    const uint32_t clusters = static_cast<uint32_t>((data.size() + cluster_bytes() - 1) / cluster_bytes());
    for (uint32_t i = 0; i < clusters; ++i) {
      set_fat(first + i, i + 1 == clusters ? 0xFFF : first + i + 1);
      const size_t at = i * cluster_bytes();
      const size_t n = std::min<size_t>(cluster_bytes(), data.size() - at);
      memcpy(cluster(first + i), data.data() + at, n);
    }
    return clusters;
  }

  // A directory in cluster `c`, with its "." and ".." entries.
  uint8_t* directory(uint8_t* parent, int index, const char* name11, uint32_t c,
                     uint32_t parent_cluster = 0) {
    entry(parent, index, name11, 0x10, c, 0);
    set_fat(c, 0xFFF);
    entry(cluster(c), 0, ".          ", 0x10, c, 0);
    entry(cluster(c), 1, "..         ", 0x10, parent_cluster, 0);
    return cluster(c);
  }

  std::vector<uint8_t>& bytes() { return bytes_; }
  void save(const std::string& path) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  void put16(size_t at, uint16_t v) {
    bytes_[at] = static_cast<uint8_t>(v);
    bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
  }

  FloppyLayout l_;
  std::vector<uint8_t> bytes_;
};

// Bytes that differ from one file to the next and from one cluster to the next.
std::string pattern_bytes(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 512) & 0xFF);
  return s;
}

// The file lines of a run's console text (those with "CRC ="), in order.
std::vector<std::string> file_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.find("CRC =") != std::string::npos) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// The line a run on a host directory holding the same file shows for it.
std::string host_line(const std::string& name, const std::string& data) {
  TempDir host;
  host.write(name, data);
  const std::vector<std::string> lines = file_lines(run_program(host.path(), {"*.*"}).out);
  return lines.empty() ? "" : lines[0];
}

TEST(FatImage, ShowsWhatADosSearchForNormalFilesShowsInTheOrderOnDisk) {
  Floppy fd;
  uint8_t* root = fd.root();
  const std::string zed = pattern_bytes(1300, 1), abc = pattern_bytes(0, 2), ro = pattern_bytes(40, 3),
                    mid = pattern_bytes(5000, 4);
  fd.file(root, 0, "ZED     TXT", zed, 2);
  Floppy::entry(root, 1, "MYDISK     ", 0x08, 0, 0);                 // the volume label
  Floppy::entry(root, 2, "Aa\0b\0c\0\0\0\0\0", 0x0F, 0, 0);          // a piece of a long name
  fd.file(root, 3, "ABC     TXT", abc, 10);
  fd.file(root, 4, "\xE5OST    TXT", "gone", 11);                  // deleted
  fd.file(root, 5, "HIDDEN  TXT", "h", 12, 0x22);
  fd.file(root, 6, "IO      SYS", "s", 13, 0x04);
  fd.file(root, 7, "RO      TXT", ro, 14, 0x21);                   // read-only is seen
  fd.directory(root, 8, "SUBDIR     ", 15);
  fd.file(root, 9, "MID     TXT", mid, 16);
  fd.file(root, 11, "AFTER   END", "never", 40);                   // after the end mark at 10
  TempDir dir;
  fd.save(dir / "fd.img");
  const Ran ran = run_program(dir.path(), {"-C", "fd.img", "*.*"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::vector<std::string> want = {host_line("ZED.TXT", zed), host_line("ABC.TXT", abc),
                                         host_line("RO.TXT", ro), host_line("MID.TXT", mid)};
  EXPECT_EQ(file_lines(ran.out), want) << ran.out;
  EXPECT_EQ(ran.err, "");
}

TEST(FatImage, EarlyFloppiesAndPartitionedDisksAreFound) {
  const std::string data = pattern_bytes(700, 5);
  const std::string want = host_line("ONE.DAT", data);
  TempDir dir;

  // A 160 KB floppy of the first DOS: no parameter block, its layout told by size and media byte.
  FloppyLayout early{320, 1, 1, 64, 0xFE, false};
  Floppy old(early);
  old.file(old.root(), 0, "ONE     DAT", data, 2);
  old.save(dir / "old.img");

  // A hard disk: a partition table whose first entry is not FAT and whose second is.
  Floppy volume;
  volume.file(volume.root(), 0, "ONE     DAT", data, 2);
  std::vector<uint8_t> disk(63 * 512, 0);
  disk[446 + 4] = 0x83;  // not FAT
  disk[446 + 16 + 4] = 0x01;
  disk[446 + 16 + 8] = 63;
  disk[510] = 0x55;
  disk[511] = 0xAA;
  disk.insert(disk.end(), volume.bytes().begin(), volume.bytes().end());
  std::ofstream(dir / "disk.img", std::ios::binary)
      .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));

  for (const char* image : {"old.img", "disk.img"}) {
    const Ran ran = run_program(dir.path(), {"-C", image, "*.*"});
    EXPECT_EQ(ran.status, 0) << image << ran.err;
    EXPECT_EQ(file_lines(ran.out), std::vector<std::string>{want}) << image << ran.out;
  }
}

// A damage done to a floppy that holds GOOD.TXT then BAD.TXT (two clusters, 10 and 11), and what
// standard error must say.
struct Damage {
  const char* what;
  void (*apply)(Floppy&);
  const char* reason;
};

const Damage kDamages[] = {
    {"a chain that loops within the file", [](Floppy& f) { f.set_fat(11, 10); }, "loops"},
    {"a chain that loops after the file's end", [](Floppy& f) { f.set_fat(11, 11); }, "loops"},
    {"a chain that runs off the disk", [](Floppy& f) { f.set_fat(10, 0xF00); }, "off the disk"},
    {"a chain that reaches a free cluster", [](Floppy& f) { f.set_fat(10, 0); }, "free cluster"},
    {"a chain that reaches a bad cluster", [](Floppy& f) { f.set_fat(10, 0xFF7); }, "marked bad"},
    {"a size past the chain's end",
     [](Floppy& f) { Floppy::entry(f.root(), 1, "BAD     TXT", 0x20, 10, 3 * 512); },
     "past the end of its cluster chain"},
    {"a first cluster off the disk",
     [](Floppy& f) { Floppy::entry(f.root(), 1, "BAD     TXT", 0x20, 4000, 1000); },
     "off the disk"},
};

TEST(FatImage, ADamagedFileFailsWithItsReasonAndNoCrc) {
  const std::string good = pattern_bytes(300, 6);
  const std::string good_line = host_line("GOOD.TXT", good);
  const std::regex bad_crc("BAD     \\.TXT.*CRC = [0-9A-F]{2} [0-9A-F]{2}");
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    Floppy fd;
    fd.file(fd.root(), 0, "GOOD    TXT", good, 2);
    fd.file(fd.root(), 1, "BAD     TXT", pattern_bytes(1000, 7), 10);
    damage.apply(fd);
    TempDir dir;
    fd.save(dir / "fd.img");
    const Ran ran = run_program(dir.path(), {"-C", "fd.img", "*.*"});
    const std::vector<std::string> lines = file_lines(ran.out);
    ASSERT_EQ(lines.size(), 2u) << ran.out;
    EXPECT_EQ(lines[0], good_line);
    EXPECT_NE(lines[1].find("++Read failed++"), std::string::npos) << lines[1];
    EXPECT_FALSE(std::regex_search(ran.out, bad_crc)) << ran.out;
    EXPECT_NE(ran.err.find("BAD.TXT"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(damage.reason), std::string::npos) << ran.err;
    EXPECT_NE(ran.status, 0);
  }
}

TEST(FatImage, ADamagedDirectoryCannotBeRead) {
  Floppy fd;
  uint8_t* sub = fd.directory(fd.root(), 0, "SUB        ", 10);
  fd.directory(sub, 2, "SELF       ", 10, 10);  // a directory that contains itself
  fd.directory(fd.root(), 1, "LOOPED     ", 11);
  fd.set_fat(11, 12);
  fd.set_fat(12, 11);  // a directory whose chain loops
  fd.directory(fd.root(), 2, "OFFDISK    ", 13);
  fd.set_fat(13, 0xF00);  // and one whose chain runs off the disk
  // Every entry of the looping directory is used, so that its reading goes on along the chain.
  for (int i = 2; i < 16; ++i) Floppy::entry(fd.cluster(11), i, "FILLER  TXT", 0x20, 0, 0);
  for (int i = 0; i < 16; ++i) Floppy::entry(fd.cluster(12), i, "FILLER  TXT", 0x20, 0, 0);
  for (int i = 2; i < 16; ++i) Floppy::entry(fd.cluster(13), i, "FILLER  TXT", 0x20, 0, 0);
  TempDir dir;
  fd.save(dir / "fd.img");
  {
    const Ran ran = run_program(dir.path(), {"-C", "fd.img/SUB/SELF", "*.*"});
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find("contains itself"), std::string::npos) << ran.err;
  }
  for (const char* where : {"fd.img/LOOPED", "fd.img/OFFDISK"}) {
    SCOPED_TRACE(where);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-C", where, "*.*"}, std::vector<std::string>{"-C", where}}) {
      const Ran ran = run_program(dir.path(), words);
      EXPECT_NE(ran.out.find("Can't read directory"), std::string::npos) << ran.out;
      EXPECT_NE(ran.status, 0);
      EXPECT_NE(ran.err.find(std::string(where) == "fd.img/LOOPED" ? "loops" : "off the disk"),
                std::string::npos)
          << ran.err;
    }
  }
}

TEST(FatImage, AListMakingRunIsRefusedBeforeAnythingIsDone) {
  Floppy fd;
  fd.file(fd.root(), 0, "A       TXT", "abc", 2);
  TempDir dir;
  fd.save(dir / "fd.img");
  const std::string before = dir.read("fd.img");
  for (const char* mode : {"F", "FILE"}) {
    const Ran ran = run_program(dir.path(), {"-C", "fd.img", "*.*", mode});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("only read"), std::string::npos) << ran.err;
    EXPECT_EQ(dir.read("fd.img"), before);
  }
  // A pattern with another mode word only shows.
  EXPECT_EQ(run_program(dir.path(), {"-C", "fd.img", "*.*", "X"}).status, 0);
}

TEST(FatImage, WhatIsNeitherAnImageNorAnArchiveIsRefused) {
  TempDir dir;
  dir.write("notes.txt", std::string(4096, 'n'));
  const Ran ran = run_program(dir.path(), {"-C", "notes.txt"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("notes.txt"), std::string::npos) << ran.err;
}

TEST(FatImage, ThePathIsSplitAtTheFirstFileAndOtherPathsAreRefusedInside) {
  TempDir dir;
  Floppy().save(dir / "fd.img");
  struct Case {
    std::vector<std::string> words;
    bool runs;
    std::string container, inside, error;
  };
  const std::vector<Case> cases = {
      {{"-C", dir / "fd.img"}, true, dir / "fd.img", "/", ""},
      {{"-C", dir / "fd.img/UTILS/OLD", "*.*"}, true, dir / "fd.img", "/UTILS/OLD", ""},
      {{"-C", dir.path(), "-C", "fd.img/X"}, true, dir / "fd.img", "/X", ""},
      {{"-C", dir / "fd.img", "--drive", "B=" + dir.path()}, false, "", "", "--drive"},
      {{"-C", dir / "fd.img", "SUB/*.*"}, false, "", "", "give its directory with -C"},
      {{"-C", dir / "fd.img", "-C", dir.path()}, false, "", "", "no -C after"},
      {{"-C", dir / "nothing/X"}, false, "", "", "nothing/X: "},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"tally"};
    for (const std::string& w : c.words) argv.push_back(w.c_str());
    HostOptions options;
    int status = 0;
    std::string out, err;
    const bool runs = parse_host_arguments(static_cast<int>(argv.size()), argv.data(), "T",
                                           options, status, out, err);
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(runs, c.runs) << err;
    if (c.runs) {
      EXPECT_EQ(options.container, c.container);
      EXPECT_EQ(options.current_directory, c.inside);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST(FatImage, TheSourceReadsAtOffsetsAcrossScatteredClusters) {
  // A file whose clusters are out of order on disk, read whole and at offsets in any order.
  Floppy fd;
  const std::string data = pattern_bytes(5 * 512 - 100, 8);
  const uint32_t order[] = {20, 21, 9, 30, 31};
  Floppy::entry(fd.root(), 0, "SCATTER DAT", 0x20, order[0], static_cast<uint32_t>(data.size()));
  for (int i = 0; i < 5; ++i) {
    fd.set_fat(order[i], i == 4 ? 0xFFF : order[i + 1]);
    memcpy(fd.cluster(order[i]), data.data() + i * 512, std::min<size_t>(512, data.size() - i * 512));
  }
  std::string reason;
  auto source = FatSource::open(std::make_unique<MemoryBytes>(fd.bytes().data(), fd.bytes().size()), reason);
  ASSERT_NE(source, nullptr) << reason;
  SourceError error;
  const int root = source->open_directory("/", error);
  ASSERT_GE(root, 0) << error.reason;
  SourceFile file = -1;
  FileFacts facts;
  ASSERT_TRUE(source->open_file(root, "SCATTER.DAT", ReadKind::kExamine, file, facts, error));
  EXPECT_EQ(facts.size, data.size());
  std::string whole(data.size() + 10, '\0');
  size_t got = 0;
  for (int64_t n; (n = source->read(file, reinterpret_cast<uint8_t*>(&whole[got]), 700, error)) > 0;) {
    got += static_cast<size_t>(n);
  }
  whole.resize(got);
  EXPECT_EQ(whole, data);
  for (size_t at : {size_t{2000}, size_t{10}, size_t{1023}, size_t{0}, size_t{2400}}) {
    std::string part(600, '\0');
    const int64_t n = source->read_at(file, at, reinterpret_cast<uint8_t*>(part.data()), 600, error);
    ASSERT_GE(n, 0) << error.reason;
    part.resize(static_cast<size_t>(n));
    EXPECT_EQ(part, data.substr(at, 600)) << at;
  }
  EXPECT_TRUE(source->close_file(file, error));
}

}  // namespace
}  // namespace tally
