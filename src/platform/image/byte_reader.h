// The bytes of a disk image, read at offsets: from a host file, or from memory (the fuzzer and the
// tests). Nothing here writes.
#ifndef TALLY_PLATFORM_IMAGE_BYTE_READER_H
#define TALLY_PLATFORM_IMAGE_BYTE_READER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace tally {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads exactly `count` bytes from offset `at`. False with `reason` set when they cannot all be
  // read, past the end among others.
  virtual bool read_at(uint64_t at, uint8_t* into, size_t count, std::string& reason) = 0;
  // The number of bytes there are.
  virtual uint64_t size() const = 0;
};

// Bytes held by the caller, who keeps them while the reader is used.
class MemoryBytes final : public ByteReader {
 public:
  MemoryBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool read_at(uint64_t at, uint8_t* into, size_t count, std::string& reason) override;
  uint64_t size() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Opens the host file `path` (UTF-8) for reading only. Null with `reason` set when it cannot.
std::unique_ptr<ByteReader> open_host_bytes(const std::string& path, std::string& reason);

}  // namespace tally

#endif  // TALLY_PLATFORM_IMAGE_BYTE_READER_H
