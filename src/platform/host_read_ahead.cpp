// Reading a large file ahead: a ring of blocks that a thread fills and the reads empty.
#include "platform/host_read_ahead.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace tally {

ReadAhead::ReadAhead(int fd) : fd_(fd) {
  for (Block& block : blocks_) block.bytes.resize(kBlockSize);
  // The thread starts with every signal blocked, so that a break is always taken by the program's
  // own thread, at a service call.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  thread_ = std::thread(&ReadAhead::fill_blocks, this);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  blocks_free_.notify_all();
  thread_.join();
}

void ReadAhead::fill_blocks() {
  for (size_t next = 0;; next = (next + 1) % kBlocks) {
    Block& block = blocks_[next];
    if (block.ready.load(std::memory_order_acquire)) {
      // The ring is full. The reader empties the blocks in the order they were filled, starting
      // with this one: wait until it has emptied half of the ring.
      const size_t wake_at = (next + kBlocks / 2 - 1) % kBlocks;
      std::unique_lock<std::mutex> lock(mutex_);
      thread_wake_block_ = wake_at;
      thread_waiting_ = true;
      blocks_free_.wait(lock, [&] {
        return stop_ || !blocks_[wake_at].ready.load(std::memory_order_acquire);
      });
      thread_waiting_ = false;
      if (stop_) return;
    } else if (stop_.load(std::memory_order_relaxed)) {
      return;
    }
    // The block is the thread's until it is marked ready.
    size_t filled = 0;
    bool last = false, failed = false;
    while (filled < kBlockSize) {
      ssize_t n = ::read(fd_, block.bytes.data() + filled, kBlockSize - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        last = n == 0;
        failed = n < 0;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    block.filled = filled;
    block.last = last;
    block.failed = failed;
    block.ready.store(true, std::memory_order_release);
    // Taking the lock orders this against a reader about to sleep: it either sees the block
    // ready before it sleeps or is asleep and marked as waiting. The wake comes after the lock
    // is let go, so that the reader does not wake only to wait for the lock.
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = reader_waiting_;
    }
    if (wake) blocks_ready_.notify_one();
    if (last || failed) return;
  }
}

ssize_t ReadAhead::view(const uint8_t*& data, size_t count) {
  for (;;) {
    Block& block = blocks_[current_];
    if (!block.ready.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(mutex_);
      reader_waiting_ = true;
      blocks_ready_.wait(lock, [&] { return block.ready.load(std::memory_order_acquire); });
      reader_waiting_ = false;
    }
    if (taken_ < block.filled) {
      size_t n = block.filled - taken_;
      if (n > count) n = count;
      data = block.bytes.data() + taken_;
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (block.last) return 0;
    if (block.failed) return -1;
    // This block is all handed out: back to the thread, and on to the next one.
    block.ready.store(false, std::memory_order_release);
    taken_ = 0;
    const size_t emptied = current_;
    current_ = (current_ + 1) % kBlocks;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = thread_waiting_ && emptied == thread_wake_block_;
    }
    if (wake) blocks_free_.notify_one();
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
