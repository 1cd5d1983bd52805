// Compiled at configure time to see whether the compiler can build 16-bit code for TALLY.COM.
#include <new>
#include <stddef.h>
#include <stdint.h>

struct Probe {
  virtual ~Probe() = default;
  uint32_t value = 0;
};

alignas(Probe) static unsigned char space[sizeof(Probe)];

extern "C" uint32_t tally_dos_probe() {
  Probe* p = new (space) Probe();
  uint16_t ax = 0x4C00;
  asm volatile("int $0x21" : : "a"(ax));
  return p->value;
}
