// Reading a large file ahead: a ring of blocks that a thread fills and the reads empty.
#include "platform/posix/host_read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

namespace tally {

ReadAhead::ReadAhead(int fd) : fd_(fd) {
  start_ = lseek(fd, 0, SEEK_CUR);
  if (start_ < 0) start_ = 0;
  // Read from start to end: the system may read further ahead of the calls. Only advice: a
  // refusal changes nothing but the speed.
  posix_fadvise(fd, start_, 0, POSIX_FADV_SEQUENTIAL);
  for (size_t i = 0; i < kSlots; ++i) {
    slots_[i].bytes.reset(static_cast<uint8_t*>(aligned_alloc(kDirectAlignment, kBlockSize)));
    if (slots_[i].bytes == nullptr) throw std::bad_alloc();
    slots_[i].tag.store(tag(i, kFree), std::memory_order_relaxed);
  }
  // Whether the file's first page is in the page cache, asked without reading the disk: a file
  // that is not is read past the cache, where the system allows it.
  if (start_ % static_cast<off_t>(kDirectAlignment) == 0) {
    struct iovec first = {slots_[0].bytes.get(), kDirectAlignment};
    if (preadv2(fd, &first, 1, start_, RWF_NOWAIT) < 0 && errno == EAGAIN) {
      const int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
        direct_.store(true, std::memory_order_relaxed);
      }
    }
  }
  // The thread starts with every signal blocked, so that a break is always taken by the program's
  // own thread, at a service call.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    thread_ = std::thread(&ReadAhead::fill_blocks, this);
  } catch (...) {
    // No thread (a process or memory limit): the signals are the program's again, and the caller
    // reads the file itself.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  slots_free_.notify_all();
  thread_.join();
}

bool ReadAhead::claim(uint64_t block) {
  uint64_t expected = tag(block, kFree);
  // Acquire: the reader emptied the slot before it marked it free, and the bytes are about to be
  // written over.
  return slots_[block % kSlots].tag.compare_exchange_strong(expected, tag(block, kFilling),
                                                           std::memory_order_acquire);
}

void ReadAhead::stop_direct() {
  if (!direct_.exchange(false, std::memory_order_relaxed)) return;
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
}

bool ReadAhead::fill(uint64_t block, size_t filled) {
  Slot& slot = slots_[block % kSlots];
  const off_t at = start_ + static_cast<off_t>(block * kBlockSize);
  bool last = false, failed = false;
  while (filled < kBlockSize) {
    if (filled % kDirectAlignment != 0) stop_direct();
    ssize_t n = ::pread(fd_, slot.bytes.get() + filled, kBlockSize - filled,
                        at + static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && direct()) {
      // The file system took the direct read back: read it as any other.
      stop_direct();
      continue;
    }
    if (n <= 0) {
      last = n == 0;
      failed = n < 0;
      break;
    }
    filled += static_cast<size_t>(n);
  }
  slot.filled = filled;
  slot.last = last;
  slot.failed = failed;
  slot.tag.store(tag(block, kReady), std::memory_order_release);
  return last || failed;
}

bool ReadAhead::fill_group(uint64_t block, uint64_t count) {
  std::array<struct iovec, kDirectGroup> parts;
  for (uint64_t i = 0; i < count; ++i) {
    parts[i] = {slots_[(block + i) % kSlots].bytes.get(), kBlockSize};
  }
  ssize_t n;
  do {
    n = preadv(fd_, parts.data(), static_cast<int>(count),
               start_ + static_cast<off_t>(block * kBlockSize));
  } while (n < 0 && errno == EINTR);
  // Each block goes on from what the one call gave it; a block it did not fill is read on by
  // itself, which also meets the file's end or a failure as a single block would.
  size_t given = n > 0 ? static_cast<size_t>(n) : 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t filled = given < kBlockSize ? given : kBlockSize;
    given -= filled;
    if (fill(block + i, filled)) {
      // The file ends or failed here: the blocks after it in the group hold nothing.
      for (uint64_t j = i + 1; j < count; ++j) {
        Slot& empty = slots_[(block + j) % kSlots];
        empty.filled = 0;
        empty.last = true;
        empty.failed = false;
        empty.tag.store(tag(block + j, kReady), std::memory_order_release);
      }
      return true;
    }
  }
  return false;
}

void ReadAhead::fill_blocks() {
  uint64_t block = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    Slot& slot = slots_[block % kSlots];
    const uint64_t holds = slot.tag.load(std::memory_order_acquire) >> 2;
    if (holds < block) {
      // The slot still holds the block of one round before: the ring is full. The reader empties
      // the slots in order, starting with this one: wait until it has emptied half of the ring.
      const uint64_t wake_at = block + kSlots / 2 - 1;
      std::unique_lock<std::mutex> lock(mutex_);
      thread_wake_block_ = wake_at;
      thread_waiting_ = true;
      slots_free_.wait(lock, [&] {
        return stop_ ||
               (slots_[wake_at % kSlots].tag.load(std::memory_order_acquire) >> 2) >= wake_at;
      });
      thread_waiting_ = false;
      continue;
    }
    // Every few blocks the system is asked to read on beyond the ring, so that a cold disk has
    // the next megabytes on their way while the ring's blocks are read and handed out.
    if (block % kAdviseEvery == 0 && !direct()) {
      posix_fadvise(fd_, start_ + static_cast<off_t>((block + kSlots) * kBlockSize),
                    static_cast<off_t>(kAdviseEvery * kBlockSize), POSIX_FADV_WILLNEED);
    }
    // A block the reader has claimed already is passed over. Read past the cache, the blocks
    // free after it are claimed with it and read in one call.
    if (holds == block && claim(block)) {
      uint64_t count = 1;
      while (direct() && count < kDirectGroup &&
             (slots_[(block + count) % kSlots].tag.load(std::memory_order_acquire) >> 2) ==
                 block + count &&
             claim(block + count)) {
        ++count;
      }
      const bool ended = count == 1 ? fill(block) : fill_group(block, count);
      // Taking the lock orders this against a reader about to sleep: it either sees the block
      // ready before it sleeps or is asleep and marked as waiting. The wake comes after the lock
      // is let go, so that the reader does not wake only to wait for the lock.
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = reader_waiting_;
      }
      if (wake) block_ready_.notify_one();
      if (ended) return;
      block += count;
      continue;
    }
    ++block;
  }
}

ssize_t ReadAhead::view(const uint8_t*& data, size_t count) {
  for (;;) {
    Slot& slot = slots_[current_ % kSlots];
    const uint64_t ready = tag(current_, kReady);
    if (slot.tag.load(std::memory_order_acquire) != ready) {
      if (claim(current_)) {
        // The thread has not come to this block yet: reading it here is quicker than waiting.
        fill(current_);
      } else {
        // The thread is reading it.
        std::unique_lock<std::mutex> lock(mutex_);
        reader_waiting_ = true;
        block_ready_.wait(lock, [&] { return slot.tag.load(std::memory_order_acquire) == ready; });
        reader_waiting_ = false;
      }
    }
    if (taken_ < slot.filled) {
      size_t n = slot.filled - taken_;
      if (n > count) n = count;
      data = slot.bytes.get() + taken_;
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (slot.last) return 0;
    if (slot.failed) return -1;
    // This block is all handed out: its slot is free for the block one round on.
    const uint64_t emptied = current_;
    slot.tag.store(tag(emptied + kSlots, kFree), std::memory_order_release);
    ++current_;
    taken_ = 0;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = thread_waiting_ && emptied + kSlots == thread_wake_block_;
    }
    if (wake) slots_free_.notify_one();
  }
}

ssize_t ReadAhead::read(uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const uint8_t* data;
    ssize_t n = view(data, count - done);
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    memcpy(buffer + done, data, static_cast<size_t>(n));
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace tally
