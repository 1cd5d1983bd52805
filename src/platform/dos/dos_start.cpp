// Start-up of TALLY.COM: DOS enters at offset 100h with CS = DS = ES = SS; the entry sets up a
// 32-bit-clean stack, clears the zero-initialised data, runs static constructors and starts a run.
// Also the INT 23h (Ctrl-C / Ctrl-Break) entry, which hands the break to the run.
#include <new>

#include "platform/dos/dos_platform.h"
#include "run/run.h"

// The compiler's 16-bit mode addresses the stack through ESP, so its top half must be zero; the
// image, its zeroed data and the stack need the whole 64 KiB segment (the linker script checks
// the image leaves room for the stack).
asm(R"(
        .section .text.dos_entry, "ax", @progbits
        .code16
        .globl tally_dos_entry
tally_dos_entry:
        cld
        movw    %cs, %ax
        movw    0x0002, %bx             # PSP: first paragraph past the program's memory
        subw    %ax, %bx
        cmpw    $0x1000, %bx
        jb      1f
        movl    $0xFFF0, %esp
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    $__init_array_start, %si
2:      cmpw    $__init_array_end, %si
        jae     3f
        calll   *(%si)
        addw    $4, %si
        jmp     2b
3:      calll   tally_dos_main
1:      movw    $tally_dos_no_memory, %dx
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4C08, %ax            # 8: not enough memory
        int     $0x21

        .globl tally_dos_int23
tally_dos_int23:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %cs
        popw    %ds
        pushw   %cs
        popw    %es
        cld
        movzwl  %sp, %esp
        calll   tally_dos_on_break
        popw    %es
        popw    %ds
        popal
        iret

        .section .rodata.dos_entry, "a", @progbits
tally_dos_no_memory:
        .ascii  "Not enough memory for TALLY\r\n$"

        .text
        .code16gcc
)");

namespace {

alignas(tally::DosPlatform) unsigned char platform_space[sizeof(tally::DosPlatform)];
alignas(tally::Run) unsigned char run_space[sizeof(tally::Run)];

}  // namespace

// Built in place in static storage: nothing to destroy, since the run ends through terminate.
extern "C" [[noreturn]] void tally_dos_main() {
  tally::DosPlatform* platform = new (platform_space) tally::DosPlatform();
  tally::Run* run = new (run_space) tally::Run(*platform);
  tally::start_run(*run);
}
