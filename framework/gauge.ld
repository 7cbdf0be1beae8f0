/* Layout of a gauge module before gaugepack folds it into one section: code, data, the export
   directory, resources and base relocations, one after another in memory with no page gaps.
   There is no import section: a module calls nothing outside itself. The runtime's pieces
   (framework/runtime) add the constructor and destructor tables and the heap, only when a gauge
   uses them. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  /* The entry point: the runtime's start, which runs the constructors, when it is linked. */
  ___gauge_entry = DEFINED("___gauge_start@12") ? "___gauge_start@12" : "_DllMain@12";
  .text __image_base__ + __section_alignment__ :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
  }
  .data ALIGN(8) :
  {
    *(.rdata) *(SORT(.rdata$*)) *(.rodata*)
    *(.data) *(.data2) *(SORT(.data$*))
    ___gauge_ctors_begin = .;
    KEEP(*(.ctors)) KEEP(*(SORT(.ctors.*)))
    ___gauge_ctors_end = .;
    ___gauge_dtors_begin = .;
    KEEP(*(.dtors)) KEEP(*(SORT(.dtors.*)))
    ___gauge_dtors_end = .;
    *(.bss) *(COMMON)
  }
  .edata ALIGN(4) : { *(.edata) }
  .rsrc ALIGN(4) : { *(.rsrc) *(SORT(.rsrc$*)) }
  .reloc ALIGN(4) : { *(.reloc) }
  /* The runtime's heap, when it is linked: uninitialised, so it takes no room in the file.
     gauge_module(HEAP_SIZE) sets __gauge_heap_size. */
  .bss ALIGN(16) :
  {
    ___gauge_heap_begin = .;
    . += DEFINED(_malloc) ? __gauge_heap_size : 0;
    ___gauge_heap_end = .;
  }
  ASSERT(___gauge_ctors_end == ___gauge_ctors_begin && ___gauge_dtors_end == ___gauge_dtors_begin
         || DEFINED("___gauge_start@12"),
         "the module has global constructors or destructors but nothing would run them: link it with gauge_module()")
  /DISCARD/ :
  {
    *(.debug$S) *(.debug$T) *(.debug$F) *(.drectve) *(.note.GNU-stack) *(.gnu.lto_*)
    *(.eh_frame*) *(.idata*) *(.CRT*) *(.tls*) *(.pdata*) *(.xdata*)
  }
}
