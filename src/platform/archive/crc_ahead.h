// File CRCs computed on a thread of their own while the program's thread reads on: the CRC of a
// member read ahead of an archive is ready, or nearly, when the run comes to it.
#ifndef TALLY_PLATFORM_ARCHIVE_CRC_AHEAD_H
#define TALLY_PLATFORM_ARCHIVE_CRC_AHEAD_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tally {

// Bytes of a file, in one piece of its bytes or more, one after another.
struct CrcSpan {
  const uint8_t* data;
  size_t count;
};

// The file CRC of the bytes of `spans` as the run computes it: completed with zero bytes to a
// whole record.
uint16_t crc_of_bytes(const std::vector<CrcSpan>& spans);

class CrcAhead {
 public:
  // At most this many CRCs are queued or held at once.
  static constexpr size_t kSlots = 8;

  CrcAhead() = default;
  // Waits for the CRC being computed, if any, and ends the thread.
  ~CrcAhead();
  CrcAhead(const CrcAhead&) = delete;
  CrcAhead& operator=(const CrcAhead&) = delete;

  // Queues the CRC of the bytes of `spans` under `key` (a key queued already stays as it is).
  // The bytes stay as they are, where they are, until `take` or `drop` of the key has returned.
  // False when every slot is taken or there is no thread: `take` computes it then.
  bool add(uint64_t key, const std::vector<CrcSpan>& spans);

  // The CRC of the bytes queued under `key`: taken when the thread has computed it, waited for
  // while it computes it, computed here when it has not started yet. With nothing queued under
  // the key, the CRC of the bytes of `spans`, computed here.
  uint16_t take(uint64_t key, const std::vector<CrcSpan>& spans);

  // Forgets `key`: once this returns, the thread reads none of its bytes.
  void drop(uint64_t key);

 private:
  enum class State : uint8_t { kFree, kQueued, kComputing, kDone };
  struct Slot {
    State state = State::kFree;
    uint64_t key = 0;
    uint64_t order = 0;  // the order of adding: the thread takes the earliest first
    std::vector<CrcSpan> spans;  // its room is kept from one CRC to the next
    uint16_t crc = 0;
  };

  Slot* slot_of(uint64_t key);
  Slot* earliest_queued();
  // Computes the CRC of a queued slot with the lock let go meanwhile.
  void compute(Slot& slot, std::unique_lock<std::mutex>& lock);
  void work();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable computed_;
  std::array<Slot, kSlots> slots_{};
  uint64_t next_order_ = 0;
  bool started_ = false;
  bool no_thread_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tally

#endif  // TALLY_PLATFORM_ARCHIVE_CRC_AHEAD_H
