// Reading a disk image's bytes at offsets: from memory, or from a host file opened read-only.
#include "platform/image/byte_reader.h"

#include <errno.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tally {
namespace {

// The one reason given for any read that reaches past the known size. The host readers also give
// it when a read returns no bytes, which happens when the file has shrunk below the size taken
// when it was opened.
const char kPastTheEnd[] = "the image ends before the data it records";

}  // namespace

// The range is checked without computing `at + count`, so huge values cannot wrap around. For
// example, with size 100, at 90 and count 20: 20 > 100 - 90, so the read fails and nothing is
// copied.
bool MemoryBytes::read_at(uint64_t at, uint8_t* into, size_t count, std::string& reason) {
  if (at > size_ || count > size_ - at) {
    reason = kPastTheEnd;
    return false;
  }
  // An empty read is allowed even at offset `size_` and succeeds without calling memcpy. memcpy
  // needs valid pointers even for zero bytes.
  if (count > 0) memcpy(into, data_ + at, count);
  return true;
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
  // The first call only measures the length needed, terminator included. If the conversion fails,
  // n is 0, a one-character buffer is made, and the result comes out empty.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  // Trims the terminator that the conversion wrote into the buffer.
  wide.resize(wcslen(wide.c_str()));
  return wide;
}

std::string system_words(DWORD code) {
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
  return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

class HostFileBytes final : public ByteReader {
 public:
  HostFileBytes(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}
  ~HostFileBytes() override { CloseHandle(handle_); }
  bool read_at(uint64_t at, uint8_t* into, size_t count, std::string& reason) override {
    // The same bounds check as MemoryBytes, made against the size taken when the file was opened.
    if (at > size_ || count > size_ - at) {
      reason = kPastTheEnd;
      return false;
    }
    while (count > 0) {
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      // A DWORD count cannot hold every size_t, so each ReadFile asks for at most 1 GiB. The loop
      // carries on from wherever a short read stopped.
      const DWORD want = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
      DWORD got = 0;
      if (!ReadFile(handle_, into, want, &got, &where)) {
        reason = system_words(GetLastError());
        return false;
      }
      if (got == 0) {
        reason = kPastTheEnd;
        return false;
      }
      at += got;
      into += got;
      count -= got;
    }
    return true;
  }
  uint64_t size() const override { return size_; }

 private:
  HANDLE handle_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteReader> open_host_bytes(const std::string& path, std::string& reason) {
  // Other processes may keep the image open for reading or writing while it is read here.
  HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = system_words(GetLastError());
    return nullptr;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) {
    reason = system_words(GetLastError());
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<HostFileBytes>(handle, static_cast<uint64_t>(size.QuadPart));
}

#else

namespace {

class HostFileBytes final : public ByteReader {
 public:
  HostFileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~HostFileBytes() override { ::close(fd_); }
  bool read_at(uint64_t at, uint8_t* into, size_t count, std::string& reason) override {
    if (at > size_ || count > size_ - at) {
      reason = kPastTheEnd;
      return false;
    }
    while (count > 0) {
      // pread takes the offset itself and does not move the descriptor's file position. A call
      // interrupted by a signal is simply retried.
      const ssize_t n = ::pread(fd_, into, count, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = strerror(errno);
        return false;
      }
      if (n == 0) {
        reason = kPastTheEnd;
        return false;
      }
      at += static_cast<uint64_t>(n);
      into += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteReader> open_host_bytes(const std::string& path, std::string& reason) {
  // O_CLOEXEC keeps the descriptor from passing into child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = strerror(errno);
    return nullptr;
  }
  struct stat facts;
  // Directories and devices are refused. Reads are bounded only by st_size, which counts bytes
  // only for a regular file.
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    reason = S_ISREG(facts.st_mode) ? strerror(errno) : "not a regular file";
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<HostFileBytes>(fd, static_cast<uint64_t>(facts.st_size));
}

#endif

}  // namespace tally
