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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally {

// Files up to this size are read ahead whole; larger ones are read by the program as before.
constexpr size_t kPrefetchMaxFile = 120 * 1024;
// At most this many files are read ahead or held at once (memory: at most this many times
// kPrefetchMaxFile), by kPrefetchThreads threads.
constexpr size_t kPrefetchSlots = 32;
constexpr size_t kPrefetchThreads = 8;
// One thread reads while the files come from memory: more would only take turns at the lock.
// The others start once a file took this long, which only a disk takes.
constexpr int64_t kPrefetchSlowReadNanoseconds = 500'000;
// A file changed less than this long before it was read ahead is not handed out: a change in
// the same tick of the file system's clock might not show in its timestamps.
constexpr int64_t kPrefetchSettledNanoseconds = 1'000'000'000;

// A file read ahead whole: its bytes and its status as of its open.
struct PrefetchedFile {
  std::vector<uint8_t> bytes;
  struct stat status {};
};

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

  // Queues `host_name` of the directory `dir_fd` (kept open by the caller) to be read, once
  // `wake` is called. False when every slot is taken, or no thread could be started.
  bool add(int dir_fd, const std::string& host_name);

  // Sets the threads to work on what was queued: once for several files, not once for each.
  void wake();

  // How many files are queued, being read or read and not yet taken.
  size_t held() const;

  enum class Taken : uint8_t {
    kNotQueued,  // the file was not queued: the run does not go the way it was guessed
    kReadHere,   // queued, but not started, or not read whole, or changing: the caller reads it
    kTaken,      // read whole: `file` holds it, to hand out once the caller found it unchanged
  };
  // Takes the file `host_name` of `dir_fd`. The files queued before it are dropped: the run
  // passed them over.
  Taken take(int dir_fd, const std::string& host_name, PrefetchedFile& file);

  // Drops everything queued or read.
  void drop_all();

  // Gives a taken file's buffer back for the next file, so that reading ahead allocates little.
  void recycle(std::vector<uint8_t>&& bytes);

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
  // Reads slot `slot`'s file into it, without the lock.
  static void read_file(Slot& slot);
  void release(Slot& slot);  // under the lock

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // threads wait here for work
  std::condition_variable read_;    // the program waits here for a file being read
  std::array<Slot, kPrefetchSlots> slots_{};
  std::vector<std::vector<uint8_t>> spare_;  // buffers given back
  uint64_t next_order_ = 0;
  size_t held_ = 0;
  bool stop_ = false;
  bool started_ = false;
  bool no_threads_ = false;
  std::atomic<bool> slow_seen_{false};  // a read took long: the disk is being read
  std::vector<std::thread> threads_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_PREFETCH_H
