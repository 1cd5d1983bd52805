// Reading a large file ahead: a ring of blocks that a thread fills and the reads empty.
#include "platform/posix/host_read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace tally {

ReadAhead::ReadAhead(int fd) : fd_(fd) {
  start_ = lseek(fd, 0, SEEK_CUR);
  if (start_ < 0) start_ = 0;
  // Read from start to end: the system may read further ahead of the calls. Only advice: a
  // refusal changes nothing but the speed.
  posix_fadvise(fd, start_, 0, POSIX_FADV_SEQUENTIAL);
  for (size_t i = 0; i < kSlots; ++i) {
    slots_[i].bytes.resize(kBlockSize);
    slots_[i].tag.store(tag(i, kFree), std::memory_order_relaxed);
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

bool ReadAhead::fill(uint64_t block) {
  Slot& slot = slots_[block % kSlots];
  const off_t at = start_ + static_cast<off_t>(block * kBlockSize);
  size_t filled = 0;
  bool last = false, failed = false;
  while (filled < kBlockSize) {
    ssize_t n = ::pread(fd_, slot.bytes.data() + filled, kBlockSize - filled,
                        at + static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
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
    if (block % kAdviseEvery == 0) {
      posix_fadvise(fd_, start_ + static_cast<off_t>((block + kSlots) * kBlockSize),
                    static_cast<off_t>(kAdviseEvery * kBlockSize), POSIX_FADV_WILLNEED);
    }
    // A block the reader has claimed already is passed over.
    if (holds == block && claim(block)) {
      const bool ended = fill(block);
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
      data = slot.bytes.data() + taken_;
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
