/* Layout of a gauge module: each kind of content in its own page-aligned section, with no more
   access than it needs. The linker gives each section its flags from its name:
     .text    code                                             read, execute
     .rdata   constants (strings, floating-point constants)    read
     .data    the records, which the simulator and the gauge   read, write
              write, and every other initialised variable
     .bss     variables that start as zero (no file data)      read, write
     .edata   the export directory: Linkage and ImportTable    read
     .rsrc    the version resource and the bitmaps             read, write (the linker's choice)
     .reloc   base relocations                                 read, discardable
   A section with no input is left out. There is no import section: a module calls nothing
   outside itself. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  .text __image_base__ + __section_alignment__ :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata) *(SORT(.rdata$*)) *(.rodata*)
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(.data2) *(SORT(.data$*))
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss) *(COMMON)
  }
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  .rsrc BLOCK(__section_alignment__) : { *(.rsrc) *(SORT(.rsrc$*)) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  /DISCARD/ :
  {
    *(.debug$S) *(.debug$T) *(.debug$F) *(.drectve) *(.note.GNU-stack) *(.gnu.lto_*)
    *(.eh_frame*) *(.idata*) *(.ctors*) *(.dtors*) *(.CRT*) *(.tls*) *(.pdata*) *(.xdata*)
  }
}
