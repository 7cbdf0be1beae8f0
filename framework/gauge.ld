/* Layout of a gauge module before gaugepack folds it into one section: code, data, the export
   directory, resources and base relocations, one after another in memory with no page gaps.
   There is no import section: a module calls nothing outside itself. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  .text __image_base__ + __section_alignment__ :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
  }
  .data ALIGN(8) :
  {
    *(.rdata) *(SORT(.rdata$*)) *(.rodata*)
    *(.data) *(.data2) *(SORT(.data$*))
    *(.bss) *(COMMON)
  }
  .edata ALIGN(4) : { *(.edata) }
  .rsrc ALIGN(4) : { *(.rsrc) *(SORT(.rsrc$*)) }
  .reloc ALIGN(4) : { *(.reloc) }
  /DISCARD/ :
  {
    *(.debug$S) *(.debug$T) *(.debug$F) *(.drectve) *(.note.GNU-stack) *(.gnu.lto_*)
    *(.eh_frame*) *(.idata*) *(.ctors*) *(.dtors*) *(.CRT*) *(.tls*) *(.pdata*) *(.xdata*)
  }
}
