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
   outside itself, and a link that would give it one (an import library's stubs, the C
   library's startup or thread-local tables) stops with an error rather than losing them. The DWARF sections follow at the end, where they move nothing, and are
   stripped from the module; NAME.gau.debug keeps them. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  /* The entry point: the runtime's start, which runs the constructors, when it is linked. */
  ___gauge_entry = DEFINED("___gauge_start@12") ? "___gauge_start@12" : "_DllMain@12";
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
    ___gauge_ctors_begin = .;
    KEEP(*(.ctors)) KEEP(*(SORT(.ctors.*)))
    ___gauge_ctors_end = .;
    ___gauge_dtors_begin = .;
    KEEP(*(.dtors)) KEEP(*(SORT(.dtors.*)))
    ___gauge_dtors_end = .;
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss) *(COMMON)
    /* The runtime's heap, when it is linked; gauge_module(HEAP_SIZE) sets __gauge_heap_size. */
    . = DEFINED(_malloc) ? ALIGN(16) : .;
    ___gauge_heap_begin = .;
    . += DEFINED(_malloc) ? __gauge_heap_size : 0;
    ___gauge_heap_end = .;
  }
  ASSERT(___gauge_ctors_end == ___gauge_ctors_begin && ___gauge_dtors_end == ___gauge_dtors_begin
         || DEFINED("___gauge_start@12"),
         "the module has global constructors or destructors but nothing would run them: link it with gauge_module()")
  /* What a module must not have: code that refers to it would read a slot no loader fills. */
  .gauge_imports BLOCK(__section_alignment__) : { *(.idata*) *(.CRT*) *(.tls*) }
  ASSERT(SIZEOF(.gauge_imports) == 0,
         "gauge kit: the module would import from a DLL (a library linked into it brings an import section, .CRT or .tls); a gauge module imports nothing: link no Windows or C library")
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  .rsrc BLOCK(__section_alignment__) : { *(.rsrc) *(SORT(.rsrc$*)) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  /* DWARF, kept in NAME.gau.debug; the module itself is stripped. */
  .debug_aranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_aranges) }
  .debug_info BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_info) }
  .debug_abbrev BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_abbrev) }
  .debug_line BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line) }
  .debug_line_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line_str) }
  .debug_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str) }
  .debug_str_offsets BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str_offsets) }
  .debug_addr BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_addr) }
  .debug_frame BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_frame) }
  .debug_loc BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loc) }
  .debug_loclists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loclists) }
  .debug_ranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_ranges) }
  .debug_rnglists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_rnglists) }
  .debug_macro BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_macro) }
  /DISCARD/ :
  {
    *(.debug$S) *(.debug$T) *(.debug$F) *(.drectve) *(.note.GNU-stack) *(.gnu.lto_*)
    *(.eh_frame*) *(.pdata*) *(.xdata*)
  }
}
