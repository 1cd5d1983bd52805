// What freestanding code of the DOS build needs from a run-time library: the memory routines the
// compiler may call, 64-bit division, and the C++ hooks a program without a heap still references.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
  void* d = dest;
  asm volatile("addr32 rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) return memcpy(dest, src, n);
  // Overlapping with the destination above the source: copy backwards.
  d += n - 1;
  s += n - 1;
  asm volatile("std\n\taddr32 rep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  void* d = dest;
  asm volatile("addr32 rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return 0;
}

// Unsigned 64-bit division by shift and subtract; sizes are the only 64-bit values.
static uint64_t divide(uint64_t n, uint64_t d, uint64_t* remainder) {
  uint64_t q = 0;
  uint64_t r = 0;
  for (int bit = 63; bit >= 0; --bit) {
    r = (r << 1) | ((n >> bit) & 1);
    if (r >= d) {
      r -= d;
      q |= uint64_t{1} << bit;
    }
  }
  *remainder = r;
  return q;
}

uint64_t __udivdi3(uint64_t n, uint64_t d) {
  uint64_t r;
  return divide(n, d, &r);
}

uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  divide(n, d, &r);
  return r;
}

// A pure virtual call cannot happen in a finished program; end it rather than run on.
void __cxa_pure_virtual() {
  asm volatile("int $0x21" : : "a"(0x4CFF));
  __builtin_unreachable();
}

}  // extern "C"

// The platform's virtual destructor makes the compiler emit deleting destructors; the program has
// no heap and never deletes anything.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
