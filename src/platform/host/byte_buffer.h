// Byte buffers whose room is not zeroed when it grows: each byte is written before it is read.
#ifndef TALLY_PLATFORM_HOST_BYTE_BUFFER_H
#define TALLY_PLATFORM_HOST_BYTE_BUFFER_H

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

namespace tally {

// Gives the bytes of a growing buffer no value: each is read into before it is used, and a
// buffer handed from file to file need not be zeroed for every one.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace tally

#endif  // TALLY_PLATFORM_HOST_BYTE_BUFFER_H
