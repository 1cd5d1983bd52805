// Reading a large file ahead on a thread of its own, so that the system's copying of the next
// part of the file overlaps the CRC over the part already read.
#ifndef TALLY_PLATFORM_HOST_READ_AHEAD_H
#define TALLY_PLATFORM_HOST_READ_AHEAD_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <atomic>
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
  // long as the ReadAhead lives. The thread takes no signals: breaks stay with the program. Throws
  // std::system_error when no thread can be started, with the signal mask as it was.
  explicit ReadAhead(int fd);
  // Stops the reading and waits for the thread.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Hands out the next bytes of the file where they lie, up to `count` and never across the end
  // of a block: `data` points at them until the next call. The count, 0 at the end of the file,
  // or -1 when reading failed (after the bytes read before the failure have been handed out).
  ssize_t view(const uint8_t*& data, size_t count);

  // The same bytes copied into `buffer`, as many as `count` asks for unless the file ends first.
  ssize_t read(uint8_t* buffer, size_t count);

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kSlots = 8;
  static constexpr uint64_t kAdviseEvery = 16;  // blocks: 4 MiB

  // Block k of the file (its bytes from offset start_ + k * kBlockSize) goes through slot
  // k % kSlots. A slot's tag says which block it is for and in what state: free for block k,
  // being filled with it, or holding it ready. Whoever finds a slot free for the block it wants
  // may claim it, the thread or the reader: when the thread lags behind, the reader reads the
  // block itself instead of waiting. The tag's release and acquire order the bytes and the
  // fields with it.
  enum SlotState : uint64_t { kFree = 0, kFilling = 1, kReady = 2 };
  static uint64_t tag(uint64_t block, SlotState state) { return block << 2 | state; }

  struct Slot {
    std::vector<uint8_t> bytes;
    size_t filled = 0;   // bytes of the block read
    bool last = false;   // the file ends after these bytes
    bool failed = false; // reading failed after these bytes
    std::atomic<uint64_t> tag{0};
  };

  // Claims block `block` in its slot if the slot is free for it.
  bool claim(uint64_t block);
  // Reads block `block` into its claimed slot and marks it ready. True: the file ends there, or
  // reading failed.
  bool fill(uint64_t block);
  void fill_blocks();

  int fd_;
  off_t start_;
  std::array<Slot, kSlots> slots_;
  uint64_t current_ = 0;  // the block being handed out
  size_t taken_ = 0;      // bytes of it handed out

  // Sleeping and waking. Each side sleeps only when it has to, and the other wakes it only when
  // it sleeps. The thread, once it found the ring full, sleeps until half of it is free again,
  // so that it is woken once for several blocks rather than once for each. The flags and the
  // blocks to wake at are read and written under the mutex.
  std::mutex mutex_;
  std::condition_variable block_ready_;  // the reader waits here for a block being filled
  std::condition_variable slots_free_;   // the thread waits here for emptied slots
  bool reader_waiting_ = false;
  bool thread_waiting_ = false;
  uint64_t thread_wake_block_ = 0;  // the block whose emptying wakes the waiting thread
  std::atomic<bool> stop_{false};   // set under the mutex, so that a waiting thread sees it

  std::thread thread_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_READ_AHEAD_H
