// Reading the small files a run will open next, several at once on a few threads, so that a
// cold disk has several reads in flight and the program's own thread only computes.
//
// What a thread read is a snapshot: the file's bytes and what the system said about the file
// when it was opened. It is handed out only when the file is, at the moment the program reaches
// it, still exactly that file (see `same_file`); otherwise the program opens and reads the file
// itself, as it would without the snapshot, and meets whatever the file has become.
#ifndef TALLY_PLATFORM_HOST_PREFETCH_H
#define TALLY_PLATFORM_HOST_PREFETCH_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/byte_buffer.h"

namespace tally {

// Files up to this size are read ahead whole; larger ones are read by the program as before.
constexpr size_t kPrefetchMaxFile = 120 * 1024;
// At most this many files are read ahead or held at once (memory: at most this many times
// kPrefetchMaxFile), by kPrefetchThreads threads.
constexpr size_t kPrefetchSlots = 32;
constexpr size_t kPrefetchThreads = 8;
// One thread reads while the files come from memory: more would only take turns at the lock.
// The others start once kPrefetchSlowReads files came from the disk: some of their bytes were
// not in the page cache, or their read took kPrefetchSlowReadNanoseconds, which only a disk
// takes (one such read alone may be a thread that lost its core for a while).
constexpr int64_t kPrefetchSlowReadNanoseconds = 500'000;
constexpr int kPrefetchSlowReads = 8;
// A file changed less than this long before it was read ahead is not handed out: a change in
// the same tick of the file system's clock might not show in its timestamps.
constexpr int64_t kPrefetchSettledNanoseconds = 1'000'000'000;

using FileBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// A file read ahead whole: its bytes, its status as of its open, and the CRC of those bytes as
// the run computes it (completed with zero bytes to a whole record), computed on the thread that
// read them.
struct PrefetchedFile {
  FileBytes bytes;
  struct stat status {};
  uint16_t crc = 0;
};

// The file CRC of `count` bytes, with the logic's own code.
uint16_t bytes_crc(const uint8_t* data, size_t count);

// True when `now` (a look at the name just now) shows the same file, unchanged, as `then`.
bool same_file(const struct stat& then, const struct stat& now);

class Prefetch {
 public:
  Prefetch() = default;
  // Stops the threads, after the reads under way.
  ~Prefetch() { stop(); }
  void stop();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // Queues the names of the directory `dir_fd` (kept open by the caller), in turn, to be read
  // once `wake` is called, as many as there are free slots. Returns how many were queued: none
  // when no thread could be started.
  size_t add(int dir_fd, const std::string* const* host_names, size_t count);

  // Sets the threads to work on what was queued: once for several files, not once for each.
  void wake();

  // How many files are queued, being read or read and not yet taken.
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  enum class Taken : uint8_t {
    kNotQueued,  // the file was not queued: the run does not go the way it was guessed
    kReadHere,   // queued, but not started, or not read whole, or changing: the caller reads it
    kTaken,      // read whole: `file` holds it, to hand out once the caller found it unchanged
  };
  // Takes the file `host_name` of `dir_fd`. The files queued before it are dropped: the run
  // passed them over. The buffer `file` held before is kept for a file to come.
  Taken take(int dir_fd, const std::string& host_name, PrefetchedFile& file);

  // Drops everything queued or read.
  void drop_all();

  // Drops everything of the directory `dir_fd` and waits until no thread reads from it, so that
  // the caller may close it.
  void forget(int dir_fd);

  // Gives a taken file's buffer back for the next file, so that reading ahead allocates little.
  void recycle(FileBytes&& bytes);

 private:
  enum class State : uint8_t { kFree, kQueued, kReading, kRead, kDropped };
  struct Slot {
    State state = State::kFree;
    uint64_t order = 0;  // the order of adding
    int dir_fd = -1;
    std::string host_name;
    bool usable = false;  // read whole, and settled
    PrefetchedFile file;
  };

  void start_threads(size_t count);
  void work();
  // Reads slot `slot`'s file into it, without the lock. True when some of it was not in the
  // page cache: the disk is being read.
  static bool read_file(Slot& slot);
  // Computes the CRC of what read_file read, without the lock, on the thread that read it: the
  // program's own thread then only shows it. Apart from the read, whose time tells a disk.
  static void compute_crc(Slot& slot);
  void release(Slot& slot);  // under the lock
  Slot* earliest_queued();    // under the lock; null when nothing waits to be read
  void finish_reading(Slot& slot);  // under the lock, after read_file

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // threads wait here for work
  std::condition_variable read_;    // the program waits here for a file being read
  std::array<Slot, kPrefetchSlots> slots_{};
  std::vector<FileBytes> spare_;  // buffers given back
  uint64_t next_order_ = 0;
  std::atomic<size_t> held_{0};  // changed under the lock
  bool stop_ = false;
  bool started_ = false;
  bool no_threads_ = false;
  // Reads that took long; once there are kPrefetchSlowReads, the disk is being read.
  std::atomic<int> slow_reads_{0};
  bool slow_seen() const {
    return slow_reads_.load(std::memory_order_relaxed) >= kPrefetchSlowReads;
  }
  // The lock of the slots, taken after a short spin: it is held for a few hundred
  // nanoseconds at a time, and sleeping for it costs a system call on each side.
  std::unique_lock<std::mutex> lock_slots();
  std::vector<std::thread> threads_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_PREFETCH_H
