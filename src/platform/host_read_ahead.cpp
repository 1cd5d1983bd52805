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
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::fill_blocks() {
  for (size_t next = 0;; next = (next + 1) % kBlocks) {
    Block& block = blocks_[next];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !block.ready; });
      if (stop_) return;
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block.filled = filled;
      block.taken = 0;
      block.last = last;
      block.failed = failed;
      block.ready = true;
    }
    changed_.notify_all();
    if (last || failed) return;
  }
}

ssize_t ReadAhead::read(uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    Block& block = blocks_[current_];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return block.ready; });
    }
    if (block.taken == block.filled) {
      if (block.last) break;
      if (block.failed) return done > 0 ? static_cast<ssize_t>(done) : -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        block.ready = false;  // back to the thread
      }
      changed_.notify_all();
      current_ = (current_ + 1) % kBlocks;
      continue;
    }
    size_t n = block.filled - block.taken;
    if (n > count - done) n = count - done;
    memcpy(buffer + done, block.bytes.data() + block.taken, n);
    block.taken += n;
    done += n;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace tally
