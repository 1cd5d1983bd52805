// One thread computes the CRCs queued, the earliest first; the program's thread takes each when it
// needs it, and computes one itself rather than wait for the thread to start on it.
#include "platform/archive/crc_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "checksum/crc.h"

namespace tally {

uint16_t crc_of_bytes(const std::vector<CrcSpan>& spans) {
  FileCrc crc = 0;
  size_t in_last_record = 0;
  for (const CrcSpan& span : spans) {
    crc = crc_update(crc, span.data, span.count);
    in_last_record = (in_last_record + span.count) % kRecordSize;
  }
  return crc_complete_record(crc, in_last_record);
}

CrcAhead::~CrcAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CrcAhead::Slot* CrcAhead::slot_of(uint64_t key) {
  for (Slot& slot : slots_) {
    if (slot.state != State::kFree && slot.key == key) return &slot;
  }
  return nullptr;
}

bool CrcAhead::add(uint64_t key, const std::vector<CrcSpan>& spans) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    started_ = true;
    // The thread starts with every signal blocked, so that a break is always taken by the
    // program's own thread, at a service call.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      thread_ = std::thread(&CrcAhead::work, this);
    } catch (const std::system_error&) {
      no_thread_ = true;  // a process or memory limit: every CRC is computed by `take`
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  if (no_thread_ || stop_) return false;
  if (slot_of(key) != nullptr) return true;
  for (Slot& slot : slots_) {
    if (slot.state != State::kFree) continue;
    slot.state = State::kQueued;
    slot.key = key;
    slot.order = next_order_++;
    slot.spans.assign(spans.begin(), spans.end());
    lock.unlock();
    queued_.notify_one();
    return true;
  }
  return false;
}

uint16_t CrcAhead::take(uint64_t key, const std::vector<CrcSpan>& spans) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot* slot = slot_of(key);
    if (slot != nullptr && slot->state != State::kQueued) {
      // While the thread computes it, this one computes the next queued, as the thread would:
      // the time goes to a CRC the run needs next rather than to a sleep and a wake-up.
      while (slot->state == State::kComputing) {
        Slot* next = earliest_queued();
        if (next == nullptr) {
          computed_.wait(lock, [&] { return slot->state == State::kDone; });
          break;
        }
        compute(*next, lock);
      }
      const uint16_t crc = slot->crc;
      slot->state = State::kFree;
      return crc;
    }
    // Not started: computing it here is quicker than waiting for the thread to come to it.
    if (slot != nullptr) {
      compute(*slot, lock);
      slot->state = State::kFree;
      return slot->crc;
    }
  }
  return crc_of_bytes(spans);
}

void CrcAhead::drop(uint64_t key) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot* slot = slot_of(key);
  if (slot == nullptr) return;
  computed_.wait(lock, [&] { return slot->state != State::kComputing; });
  slot->state = State::kFree;
}

CrcAhead::Slot* CrcAhead::earliest_queued() {
  Slot* next = nullptr;
  for (Slot& slot : slots_) {
    if (slot.state == State::kQueued && (next == nullptr || slot.order < next->order)) {
      next = &slot;
    }
  }
  return next;
}

void CrcAhead::compute(Slot& slot, std::unique_lock<std::mutex>& lock) {
  slot.state = State::kComputing;
  lock.unlock();
  const uint16_t crc = crc_of_bytes(slot.spans);
  lock.lock();
  slot.crc = crc;
  slot.state = State::kDone;
  computed_.notify_all();
}

void CrcAhead::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Slot* next = nullptr;
    queued_.wait(lock, [&] {
      next = stop_ ? nullptr : earliest_queued();
      return stop_ || next != nullptr;
    });
    if (stop_) return;
    compute(*next, lock);
  }
}

}  // namespace tally
