// Reading small files ahead on a few threads: a fixed set of slots, filled in the order they
// were queued, taken by the program in that order.
#include "platform/posix/host_prefetch.h"

#include "checksum/crc.h"
#include "platform/host/host_notes.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace tally {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

uint16_t bytes_crc(const uint8_t* data, size_t count) {
  return crc_complete_record(crc_update(0, data, count), count % kRecordSize);
}

bool same_file(const struct stat& then, const struct stat& now) {
  // Any change of the file's bytes, size, permissions or links moves its change time; a file
  // renamed over the name is another inode.
  return then.st_dev == now.st_dev && then.st_ino == now.st_ino &&
         then.st_size == now.st_size && then.st_mode == now.st_mode &&
         same_time(then.st_mtim, now.st_mtim) && same_time(then.st_ctim, now.st_ctim);
}

std::unique_lock<std::mutex> Prefetch::lock_slots() {
  for (int spin = 0; spin < 64; ++spin) {
    if (mutex_.try_lock()) return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
  }
  return std::unique_lock<std::mutex>(mutex_);
}

void Prefetch::stop() {
  {
    std::unique_lock<std::mutex> lock = lock_slots();
    stop_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Prefetch::start_threads(size_t count) {
  started_ = true;
  // The threads start with every signal blocked, so that a break is always taken by the
  // program's own thread, at a service call.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    while (threads_.size() < count) threads_.emplace_back(&Prefetch::work, this);
  } catch (...) {
    // No thread (a process or memory limit): with some, they do the work; with none, the program
    // reads every file itself.
    if (threads_.empty()) no_threads_ = true;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

size_t Prefetch::add(int dir_fd, const std::string* const* host_names, size_t count) {
  std::unique_lock<std::mutex> lock = lock_slots();
  if (!started_) {
    lock.unlock();
    start_threads(1);
    lock.lock();
  }
  if (no_threads_ || stop_) return 0;
  size_t added = 0;
  for (Slot& slot : slots_) {
    if (added == count) break;
    if (slot.state != State::kFree) continue;
    slot.state = State::kQueued;
    slot.order = next_order_++;
    slot.dir_fd = dir_fd;
    slot.host_name = *host_names[added];
    slot.usable = false;
    if (!spare_.empty() && slot.file.bytes.capacity() == 0) {
      slot.file.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    ++added;
  }
  held_.store(held_.load(std::memory_order_relaxed) + added, std::memory_order_relaxed);
  return added;
}

void Prefetch::wake() {
  if (slow_seen() && threads_.size() < kPrefetchThreads &&
      !no_threads_) {
    start_threads(kPrefetchThreads);
  }
  queued_.notify_all();
}

void Prefetch::release(Slot& slot) {
  slot.state = State::kFree;
  slot.usable = false;
  slot.file.bytes.clear();
  held_.store(held_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

Prefetch::Taken Prefetch::take(int dir_fd, const std::string& host_name, PrefetchedFile& file) {
  std::unique_lock<std::mutex> lock = lock_slots();
  Slot* found = nullptr;
  for (Slot& slot : slots_) {
    if ((slot.state == State::kFree || slot.state == State::kDropped) || slot.dir_fd != dir_fd ||
        slot.host_name != host_name) {
      continue;
    }
    if (found == nullptr || slot.order < found->order) found = &slot;
  }
  if (found == nullptr) return Taken::kNotQueued;
  // The files queued before this one were passed over: their reads are of no more use.
  for (Slot& slot : slots_) {
    if (slot.order >= found->order) continue;
    if (slot.state == State::kQueued || slot.state == State::kRead) release(slot);
    if (slot.state == State::kReading) slot.state = State::kDropped;
  }
  if (found->state == State::kQueued) {
    // Not started yet: reading it here is quicker than waiting for a thread to come to it.
    release(*found);
    return Taken::kReadHere;
  }
  // A file being read is waited for: a second read of it would only compete with the first.
  // While it is, this thread reads the next file queued after it, as a thread of the pool
  // would: the time is spent on a read the run needs next, not on a sleep and a wake-up.
  while (found->state == State::kReading) {
    Slot* next = slow_seen() ? nullptr : earliest_queued();
    if (next == nullptr) {
      read_.wait(lock, [&] { return found->state == State::kRead; });
      break;
    }
    next->state = State::kReading;
    lock.unlock();
    if (read_file(*next)) slow_reads_.fetch_add(1, std::memory_order_relaxed);
    compute_crc(*next);
    lock.lock();
    finish_reading(*next);
  }
  const bool usable = found->usable;
  if (usable) {
    file.status = found->file.status;
    file.crc = found->file.crc;
    file.bytes.swap(found->file.bytes);
  }
  release(*found);
  return usable ? Taken::kTaken : Taken::kReadHere;
}

void Prefetch::drop_all() {
  std::unique_lock<std::mutex> lock = lock_slots();
  for (Slot& slot : slots_) {
    if (slot.state == State::kQueued || slot.state == State::kRead) release(slot);
    if (slot.state == State::kReading) slot.state = State::kDropped;
  }
}

void Prefetch::forget(int dir_fd) {
  std::unique_lock<std::mutex> lock = lock_slots();
  for (;;) {
    bool reading = false;
    for (Slot& slot : slots_) {
      if (slot.dir_fd != dir_fd) continue;
      if (slot.state == State::kQueued || slot.state == State::kRead) release(slot);
      if (slot.state == State::kReading || slot.state == State::kDropped) {
        slot.state = State::kDropped;
        reading = true;
      }
    }
    if (!reading) return;
    // A read under way ends within a file of at most kPrefetchMaxFile bytes.
    read_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void Prefetch::recycle(FileBytes&& bytes) {
  if (bytes.capacity() == 0) return;
  std::unique_lock<std::mutex> lock = lock_slots();
  if (spare_.size() >= kPrefetchSlots) return;
  bytes.clear();
  spare_.push_back(std::move(bytes));
}

bool Prefetch::read_file(Slot& slot) {
  slot.usable = false;
  const int fd = openat(slot.dir_fd, slot.host_name.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat& st = slot.file.status;
  struct timespec now;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kPrefetchMaxFile ||
      clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      nanoseconds(now) - nanoseconds(st.st_ctim) < kPrefetchSettledNanoseconds) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  FileBytes& bytes = slot.file.bytes;
  bytes.resize(size);
  size_t done = 0;
  bool from_disk = false;
  if (size > 0) {
    // First only what the page cache holds: a file that is not all there is read from the
    // disk, which tells the pool to widen.
    struct iovec part = {bytes.data(), size};
    const ssize_t n = preadv2(fd, &part, 1, 0, RWF_NOWAIT);
    if (n > 0) done = static_cast<size_t>(n);
    from_disk = done < size && (n >= 0 || errno == EAGAIN);
  }
  bool failed = false;
  while (done < size) {
    ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;  // an error, or the file shrank while it was read
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  slot.usable = !failed;
  return from_disk;
}

void Prefetch::compute_crc(Slot& slot) {
  if (slot.usable) slot.file.crc = bytes_crc(slot.file.bytes.data(), slot.file.bytes.size());
}

Prefetch::Slot* Prefetch::earliest_queued() {
  Slot* next = nullptr;
  for (Slot& slot : slots_) {
    if (slot.state == State::kQueued && (next == nullptr || slot.order < next->order)) {
      next = &slot;
    }
  }
  return next;
}

void Prefetch::finish_reading(Slot& slot) {
  if (slot.state == State::kDropped) {
    release(slot);
  } else {
    slot.state = State::kRead;
    read_.notify_all();
  }
}

void Prefetch::work() {
  std::unique_lock<std::mutex> lock = lock_slots();
  for (;;) {
    Slot* next = nullptr;
    queued_.wait(lock, [&] {
      if (stop_) return true;
      next = earliest_queued();
      return next != nullptr;
    });
    if (stop_) return;
    next->state = State::kReading;
    lock.unlock();
    const int64_t started = monotonic_nanoseconds();
    if (read_file(*next) || monotonic_nanoseconds() - started >= kPrefetchSlowReadNanoseconds) {
      slow_reads_.fetch_add(1, std::memory_order_relaxed);
    }
    compute_crc(*next);
    lock.lock();
    finish_reading(*next);
  }
}

}  // namespace tally
