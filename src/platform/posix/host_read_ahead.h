// Reading a large file ahead on a thread of its own, so that the system's copying of the next
// part of the file overlaps the CRC over the part already read.
#ifndef TALLY_PLATFORM_HOST_READ_AHEAD_H
#define TALLY_PLATFORM_HOST_READ_AHEAD_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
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

  // True while the file is read past the page cache (see `direct_`).
  bool direct() const { return direct_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kSlots = 8;
  static constexpr uint64_t kAdviseEvery = 16;  // blocks: 4 MiB
  // Read past the page cache, offsets, lengths and buffers keep to this alignment, and the
  // thread reads this many blocks (1 MiB) in one call where the ring has them free.
  static constexpr size_t kDirectAlignment = 4096;
  static constexpr uint64_t kDirectGroup = 4;

  // Block k of the file (its bytes from offset start_ + k * kBlockSize) goes through slot
  // k % kSlots. A slot's tag says which block it is for and in what state: free for block k,
  // being filled with it, or holding it ready. Whoever finds a slot free for the block it wants
  // may claim it, the thread or the reader: when the thread lags behind, the reader reads the
  // block itself instead of waiting. The tag's release and acquire order the bytes and the
  // fields with it.
  enum SlotState : uint64_t { kFree = 0, kFilling = 1, kReady = 2 };
  static uint64_t tag(uint64_t block, SlotState state) { return block << 2 | state; }

  struct FreeAligned {
    void operator()(uint8_t* bytes) const { free(bytes); }
  };
  struct Slot {
    std::unique_ptr<uint8_t, FreeAligned> bytes;  // kBlockSize bytes, aligned for direct reads
    size_t filled = 0;   // bytes of the block read
    bool last = false;   // the file ends after these bytes
    bool failed = false; // reading failed after these bytes
    std::atomic<uint64_t> tag{0};
  };

  // Claims block `block` in its slot if the slot is free for it.
  bool claim(uint64_t block);
  // Reads block `block` into its claimed slot, from byte `filled` of it on, and marks it ready.
  // True: the file ends there, or reading failed.
  bool fill(uint64_t block, size_t filled = 0);
  // Reads the claimed blocks `block` to `block + count - 1` in one call where it can, and marks
  // them ready. True as for `fill`.
  bool fill_group(uint64_t block, uint64_t count);
  // Goes back to reading through the page cache: a short read past it ends at an offset that
  // direct reads cannot go on from.
  void stop_direct();
  void fill_blocks();

  int fd_;
  off_t start_;
  // A file whose start is not in the page cache is read past it (O_DIRECT): the disk writes
  // straight into the ring, with no page cache to fill and no copy out of it, which on a cold
  // file cost the system more than the CRC's own time. A file the cache holds is read through
  // the cache, as copying it from there is quicker than reading the disk again.
  std::atomic<bool> direct_{false};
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
