/* Layout of TALLY.COM: one segment, loaded at offset 100h after the PSP. Code, data, zeroed data
   and the stack share the segment; the stack grows down from FFF0h. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(tally_dos_entry)

tally_dos_psp = 0;
tally_dos_stack_size = 0x800;

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.text.dos_entry))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  }
  /DISCARD/ : {
    *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) *(.got*) *(.plt*)
  }
}

ASSERT(__bss_end + tally_dos_stack_size <= 0xFFF0,
       "TALLY.COM: code, data and the stack do not fit the 64 KiB segment")
