// Handle reads of the host platform: a file comes back whole, in pieces of any size, then the end,
// wherever its size falls against the pieces asked for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_test_support.h"
#include "platform/posix/host_platform.h"
#include "platform/posix/host_read_ahead.h"

namespace tally {
namespace {

// Reads the whole of `name` in pieces of `piece` bytes; the counts of the reads go to `counts`.
std::string read_in_pieces(HostPlatform& platform, const char* path, size_t piece,
                           std::string& counts) {
  Handle handle;
  EXPECT_TRUE(platform.open_read(path, handle)) << path;
  std::string contents;
  uint8_t buffer[1024];
  for (int reads = 0; reads < 100; ++reads) {
    ReadResult r = platform.read(handle, buffer, piece);
    EXPECT_TRUE(r.ok);
    counts += std::to_string(r.count) + " ";
    if (r.count == 0) break;
    contents.append(reinterpret_cast<char*>(buffer), r.count);
  }
  EXPECT_TRUE(platform.close(handle));
  return contents;
}

TEST(HostRead, AFileComesBackWholeThenTheEnd) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
    const char* counts;
  };
  const Case cases[] = {
      {"empty", 0, 128, "0 "},
      {"shorter than a piece", 100, 128, "100 0 "},
      {"exactly one piece", 128, 128, "128 0 "},
      {"a piece and a bit", 129, 128, "128 1 0 "},
      {"exactly three pieces", 384, 128, "128 128 128 0 "},
      {"three pieces less one", 383, 128, "128 128 127 0 "},
      {"one byte at a time", 3, 1, "1 1 1 0 "},
  };
  TempDir dir;
  HostOptions options;
  options.current_directory = dir.path();
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>('a' + i % 26);
    dir.write("DATA.BIN", data);
    HostPlatform platform(options);
    std::string counts;
    EXPECT_EQ(read_in_pieces(platform, "@:DATA    .BIN", c.piece, counts), data) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

// A file that grew after it was opened and before its first read is read as far as the reads
// find bytes, not only to the size it had at the open.
TEST(HostRead, AFileThatGrewBeforeItsFirstReadIsReadWhole) {
  TempDir dir;
  dir.write("GROWS.LOG", "12");
  HostOptions options;
  options.current_directory = dir.path();
  HostPlatform platform(options);
  Handle handle;
  ASSERT_TRUE(platform.open_read("@:GROWS   .LOG", handle));
  dir.write("GROWS.LOG", "1234567");
  uint8_t buffer[16];
  ReadResult r = platform.read(handle, buffer, 4);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 4u);
  r = platform.read(handle, buffer, sizeof buffer);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.count), "567");
  EXPECT_TRUE(platform.close(handle));
}

// The threads of this process.
size_t thread_count() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Record reads of a list: every 128-byte record in order, the last one completed with zero
// bytes, then no data; across the blocks the platform reads ahead, and again after a restart
// from record 0. A list is read record by record, never by a thread of its own, however large.
TEST(HostRead, RecordsComeInOrderThenNoData) {
  const size_t sizes[] = {0, 100, 128, 8192, 8193, 8192 + 127, 20000, (1 << 20) + 5};
  TempDir dir;
  HostOptions options;
  options.current_directory = dir.path();
  for (size_t size : sizes) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + (i * 7) % 53);
    dir.write("LIST.CRC", data);
    HostPlatform platform(options);
    RecordFile file{spec_of("LIST.CRC"), 0, -1};
    const size_t threads = thread_count();
    ASSERT_TRUE(platform.open_record_file(file)) << size;
    EXPECT_EQ(thread_count(), threads) << size << ": a thread reads the list";
    for (int pass = 0; pass < 2; ++pass) {
      file.record = 0;
      std::string read_back;
      uint8_t record[kRecordSize];
      RecordRead code;
      while ((code = platform.read_record(file, record)) != RecordRead::kNoData) {
        ASSERT_NE(code, RecordRead::kFailed) << size;
        read_back.append(reinterpret_cast<char*>(record), kRecordSize);
        const size_t end = read_back.size();
        EXPECT_EQ(code, end <= size ? RecordRead::kFull : RecordRead::kPartial) << size;
        ASSERT_LE(end, size + kRecordSize) << size;
      }
      std::string expected = data;
      expected.resize((size + kRecordSize - 1) / kRecordSize * kRecordSize, '\0');
      EXPECT_EQ(read_back, expected) << size << ", pass " << pass;
      EXPECT_EQ(file.record, expected.size() / kRecordSize) << size;
    }
    EXPECT_TRUE(platform.close(file.handle));
  }
}

// A file of a few MiB is read ahead on a thread: its bytes still come back in order and whole,
// copied or in place, whatever the pieces asked for, across the blocks the thread fills and the
// waits for them, and closing it early is clean.
TEST(HostRead, ALargeFileReadAheadComesBackWholeInOrder) {
  TempDir dir;
  std::string data(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  dir.write("BIG.BIN", data);
  const std::string whole_blocks = data.substr(0, 2 * 1024 * 1024);
  dir.write("BLOCKS.BIN", whole_blocks);
  HostOptions options;
  options.current_directory = dir.path();
  HostPlatform platform(options);
  for (size_t piece : {size_t{55296}, size_t{1000}, size_t{262144 + 1}}) {
    Handle handle;
    ASSERT_TRUE(platform.open_read("@:BIG     .BIN", handle));
    std::string contents;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      ReadResult r = platform.read(handle, buffer.data(), piece);
      ASSERT_TRUE(r.ok);
      if (r.count == 0) break;
      contents.append(reinterpret_cast<char*>(buffer.data()), r.count);
    }
    EXPECT_TRUE(contents == data) << piece;
    EXPECT_TRUE(platform.close(handle));
  }
  // In place: the pieces lie where they were read, never longer than asked for. A quick reader
  // reads blocks the thread has not come to itself; a slow one lets the thread fill the ring and
  // sleep until half of it is free. The second file ends exactly at the end of a block.
  struct Case {
    const char* path;
    const std::string* bytes;
    size_t piece;
    bool slow;
  };
  const Case cases[] = {
      {"@:BIG     .BIN", &data, 55296, false},      {"@:BIG     .BIN", &data, 1000, false},
      {"@:BIG     .BIN", &data, 1024 * 1024, false}, {"@:BIG     .BIN", &data, 65536, true},
      {"@:BLOCKS  .BIN", &whole_blocks, 55296, false}, {"@:BLOCKS  .BIN", &whole_blocks, 65536, true},
  };
  for (const Case& c : cases) {
    Handle handle;
    ASSERT_TRUE(platform.open_read(c.path, handle));
    std::string contents;
    std::vector<uint8_t> buffer(c.piece);
    for (;;) {
      ReadView r = platform.read_in_place(handle, buffer.data(), c.piece);
      ASSERT_TRUE(r.ok);
      ASSERT_LE(r.count, c.piece);
      if (r.count == 0) break;
      contents.append(reinterpret_cast<const char*>(r.data), r.count);
      if (c.slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(contents == *c.bytes) << c.path << " in place, " << c.piece << (c.slow ? ", slow" : "");
    EXPECT_TRUE(platform.close(handle));
  }
  Handle handle;
  ASSERT_TRUE(platform.open_read("@:BIG     .BIN", handle));
  uint8_t first[10];
  ASSERT_EQ(platform.read(handle, first, sizeof first).count, sizeof first);
  EXPECT_TRUE(platform.close(handle));  // the thread is stopped while it still has blocks to fill
}

// A large file not in the page cache is read past it, straight into the ring, in groups of
// blocks: its bytes come back the same, whether its size ends on a block, on the alignment of
// direct reads, or anywhere, and whether the reader or the thread reads a block.
TEST(HostRead, ALargeFileNotInThePageCacheIsReadPastItWhole) {
  TempDir dir;
  struct Case {
    size_t size;
    bool slow;  // the reader lets the thread fill the ring, in groups
  };
  const Case cases[] = {{(1u << 20) + 1, false}, {(3u << 20) + 777, true},
                        {2u << 20, true},        {(1u << 20) + 4096 * 3, false},
                        {(5u << 20) + 12345, true}};
  int direct_seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    uint32_t x = static_cast<uint32_t>(c.size);
    for (char& byte : data) {
      x = x * 1103515245u + 12345u;
      byte = static_cast<char>(x >> 24);
    }
    dir.write("COLD.BIN", data);
    const int fd = open((dir / "COLD.BIN").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Written out and dropped from the page cache, as a file not read for months would be.
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    std::string contents;
    {
      ReadAhead ahead(fd);
      if (ahead.direct()) ++direct_seen;
      for (;;) {
        const uint8_t* bytes = nullptr;
        const ssize_t n = ahead.view(bytes, 100000);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        contents.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
        if (c.slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    close(fd);
    EXPECT_TRUE(contents == data) << contents.size() << " bytes of " << data.size();
  }
  if (direct_seen == 0) {
    GTEST_SKIP() << "this file system kept the files in its cache or reads none past it; "
                    "the same bytes came back through the cache";
  }
}

}  // namespace
}  // namespace tally
