# gauge_module(<name>
#   SOURCES <file>...                 module sources
#   BITMAPS <id>=<file>...            bitmap resources, identifiers in hex (1000=plate.bmp)
#   DESCRIPTION <text>                version resource FileDescription
#   PRODUCT <text>                    version resource ProductName
#   [STRING_BLOCK <name>]             string table name, default 040904b0
#   [VERSION_STRINGS]                 add FileVersion, ProductVersion and the legal notice
#   [DEFINITIONS <def>...]            compile definitions for this module's sources
#   [NO_DIST])                        a test fixture: never copied to dist/
#
# Builds <name>.gau: a DLL without the C runtime that imports nothing and exports exactly
# Linkage and ImportTable.
set(GAUGE_COMPANY "Gauge Works")
set(GAUGE_LEGAL_NOTICE "Copyright (C) 2026 Gauge Works")

set(GAUGE_COMPILE_OPTIONS
    -march=i586 -mtune=generic -mfpmath=387 -mno-sse -mno-mmx
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -fno-ident -fno-threadsafe-statics
    -fno-builtin -O2
    -Wno-missing-field-initializers)  # designated initialisers leave host-owned fields 0
set(GAUGE_LINK_OPTIONS
    -nostdlib -nostartfiles -s
    -Wl,--entry,_DllMain@12
    -Wl,--no-insert-timestamp
    -Wl,--enable-reloc-section
    -Wl,--disable-runtime-pseudo-reloc
    -Wl,--major-os-version,4 -Wl,--minor-os-version,0
    -Wl,--subsystem,windows:4.0
    -Wl,--file-alignment,512 -Wl,--section-alignment,4096
    -Wl,--build-id=none)

function(gauge_module name)
  cmake_parse_arguments(G "VERSION_STRINGS;NO_DIST" "DESCRIPTION;PRODUCT;STRING_BLOCK"
                        "SOURCES;BITMAPS;DEFINITIONS" ${ARGN})
  if(NOT G_STRING_BLOCK)
    set(G_STRING_BLOCK "040904b0")
  endif()

  set(bitmap_lines "")
  set(bitmap_files "")
  foreach(entry IN LISTS G_BITMAPS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 id)
    list(GET pair 1 file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(APPEND bitmap_lines "0x${id} BITMAP \"${file}\"\n")
    list(APPEND bitmap_files "${file}")
  endforeach()

  set(GAUGE_STRING_BLOCK "${G_STRING_BLOCK}")
  set(GAUGE_FILE_DESCRIPTION "${G_DESCRIPTION}")
  set(GAUGE_PRODUCT_NAME "${G_PRODUCT}")
  set(GAUGE_BITMAP_LINES "${bitmap_lines}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc")
  configure_file("${PROJECT_SOURCE_DIR}/framework/version.rc.in" "${rc}" @ONLY)
  set(def "${CMAKE_CURRENT_BINARY_DIR}/${name}.def")
  file(WRITE "${def}" "LIBRARY \"${name}.gau\"\nEXPORTS\n  Linkage DATA\n  ImportTable DATA\n")

  add_library(${name} SHARED ${G_SOURCES} "${PROJECT_SOURCE_DIR}/framework/module.cpp" "${rc}"
                             "${def}")
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${bitmap_files}")
  if(G_VERSION_STRINGS)
    set_source_files_properties("${rc}" PROPERTIES COMPILE_DEFINITIONS GAUGE_VERSION_STRINGS)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".gau" OUTPUT_NAME "${name}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/framework")
  target_compile_definitions(${name} PRIVATE ${G_DEFINITIONS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${GAUGE_COMPILE_OPTIONS}>)
  target_link_options(${name} PRIVATE ${GAUGE_LINK_OPTIONS})
  target_link_libraries(${name} PRIVATE gcc)
  if(NOT G_NO_DIST)
    set_property(GLOBAL APPEND PROPERTY GAUGE_DIST_MODULES ${name})
  endif()
endfunction()
