// Reading a large file ahead on a thread of its own, so that the system's copying of the next
// part of the file overlaps the CRC over the part already read.
#ifndef TALLY_PLATFORM_HOST_READ_AHEAD_H
#define TALLY_PLATFORM_HOST_READ_AHEAD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tally {

// Files at least this large are read ahead; smaller ones are read in one or two calls anyway.
constexpr uint64_t kReadAheadThreshold = 1 << 20;

class ReadAhead {
 public:
  // Starts reading `fd` from its current offset to its end. The caller keeps `fd` open for as
  // long as the ReadAhead lives. The thread takes no signals: breaks stay with the program.
  explicit ReadAhead(int fd);
  // Stops the reading and waits for the thread.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Copies the next bytes of the file, up to `count`: the count copied, 0 at the end of the file,
  // or -1 when reading failed (after the bytes read before the failure have been handed out).
  ssize_t read(uint8_t* buffer, size_t count);

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kBlocks = 4;

  struct Block {
    std::vector<uint8_t> bytes;
    size_t filled = 0;   // bytes the thread put in
    size_t taken = 0;    // bytes handed out of them
    bool ready = false;  // filled and not yet all handed out; the thread leaves it alone
    bool last = false;   // the file ends after these bytes
    bool failed = false; // reading failed after these bytes
  };

  void fill_blocks();

  int fd_;
  std::array<Block, kBlocks> blocks_;
  size_t current_ = 0;  // the block being handed out
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_READ_AHEAD_H
