# gauge_module(<name>
#   SOURCES <file>...                 module sources
#   BITMAPS <id>=<file>...            bitmap resources, identifiers in hex (1000=plate.bmp)
#   DESCRIPTION <text>                version resource FileDescription
#   PRODUCT <text>                    version resource ProductName
#   [STRING_BLOCK <name>]             string table name, default 040904b0
#   [VERSION_STRINGS]                 add FileVersion, ProductVersion and the legal notice
#   [DEFINITIONS <def>...]            compile definitions for this module's sources
#   [NO_DIST]                         a test fixture: never copied to dist/
#   [NO_VERSION_RESOURCE])            a test fixture without the version resource
#
# Builds <name>.gau: a DLL without the C runtime that imports nothing and exports exactly
# Linkage and ImportTable, laid out by the framework's linker script (gauge.ld) in sections of
# least privilege: read-only executable code, writable records that are not executable,
# read-only constants and exports, then resources and relocations. The module's sources may
# include "gauge_bitmaps.h" (through module.h) for the size of every bitmap.
#
# The framework (sources, linker script) lies beside this file's folder: ../framework.
get_filename_component(GAUGE_KIT_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(GAUGE_FRAMEWORK_DIR "${GAUGE_KIT_ROOT}/framework")
set(GAUGE_COMPANY "Gauge Works")
set(GAUGE_LEGAL_NOTICE "Copyright (C) 2026 Gauge Works")

set(GAUGE_COMPILE_OPTIONS
    -march=i586 -mtune=generic -mfpmath=387 -mno-sse -mno-mmx
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -fno-ident -fno-threadsafe-statics
    -fno-builtin -Os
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
    -Wl,--build-id=none
    "-Wl,-T,${GAUGE_FRAMEWORK_DIR}/gauge.ld")


# Width and height of a BMP file, from its info header.
function(_gauge_bitmap_size file out)
  file(READ "${file}" head OFFSET 0 LIMIT 26 HEX)
  string(LENGTH "${head}" len)
  if(NOT len EQUAL 52 OR NOT head MATCHES "^424d")
    message(FATAL_ERROR "${file}: not a BMP file; expected a bitmap with the 40-byte header")
  endif()
  foreach(field IN ITEMS w h)
    if(field STREQUAL "w")
      set(at 36)
    else()
      set(at 44)
    endif()
    set(value "")
    foreach(k RANGE 3)
      math(EXPR pos "${at} + 2 * ${k}")
      string(SUBSTRING "${head}" ${pos} 2 byte)
      set(value "${byte}${value}")
    endforeach()
    math(EXPR value "0x${value}")
    if(value GREATER 2147483647)
      math(EXPR value "4294967296 - ${value}")  # a top-down bitmap: height stored negative
    endif()
    set(${field} ${value})
  endforeach()
  set(${out} "${w}, ${h}" PARENT_SCOPE)
endfunction()

function(gauge_module name)
  cmake_parse_arguments(G "VERSION_STRINGS;NO_DIST;NO_VERSION_RESOURCE" "DESCRIPTION;PRODUCT;STRING_BLOCK"
                        "SOURCES;BITMAPS;DEFINITIONS" ${ARGN})
  if(NOT G_STRING_BLOCK)
    set(G_STRING_BLOCK "040904b0")
  endif()

  set(bitmap_lines "")
  set(bitmap_files "")
  set(bitmap_sizes "")
  foreach(entry IN LISTS G_BITMAPS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 id)
    list(GET pair 1 file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(APPEND bitmap_lines "0x${id} BITMAP \"${file}\"\n")
    list(APPEND bitmap_files "${file}")
    _gauge_bitmap_size("${file}" size)
    string(APPEND bitmap_sizes "    {0x${id}, {${size}}},\n")
  endforeach()
  if(bitmap_sizes STREQUAL "")
    set(bitmap_sizes "    {0, {0, 0}},\n")
  endif()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${name}_generated")
  file(CONFIGURE OUTPUT "${generated}/gauge_bitmaps.h" CONTENT
"// Written by gauge_module(): the size of every bitmap of this module, from its file.
#pragma once

namespace gauge {
inline constexpr bitmap_entry module_bitmaps[] = {
${bitmap_sizes}};
}  // namespace gauge
")

  set(GAUGE_STRING_BLOCK "${G_STRING_BLOCK}")
  set(GAUGE_FILE_DESCRIPTION "${G_DESCRIPTION}")
  set(GAUGE_PRODUCT_NAME "${G_PRODUCT}")
  set(GAUGE_BITMAP_LINES "${bitmap_lines}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc")
  configure_file("${GAUGE_FRAMEWORK_DIR}/version.rc.in" "${rc}" @ONLY)
  set(def "${CMAKE_CURRENT_BINARY_DIR}/${name}.def")
  file(WRITE "${def}" "LIBRARY \"${name}.gau\"\nEXPORTS\n  Linkage DATA\n  ImportTable DATA\n")

  add_library(${name} SHARED ${G_SOURCES} "${GAUGE_FRAMEWORK_DIR}/module.cpp" "${rc}"
                             "${def}")
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${bitmap_files}")
  set(rc_definitions "")
  if(G_VERSION_STRINGS)
    list(APPEND rc_definitions GAUGE_VERSION_STRINGS)
  endif()
  if(G_NO_VERSION_RESOURCE)
    list(APPEND rc_definitions GAUGE_NO_VERSION_RESOURCE)
  endif()
  set_source_files_properties("${rc}" PROPERTIES COMPILE_DEFINITIONS "${rc_definitions}")
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".gau" OUTPUT_NAME "${name}"
                                           CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                           CXX_EXTENSIONS OFF)
  target_include_directories(${name} PRIVATE "${GAUGE_FRAMEWORK_DIR}" "${generated}")
  target_compile_definitions(${name} PRIVATE ${G_DEFINITIONS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${GAUGE_COMPILE_OPTIONS}>)
  target_link_options(${name} PRIVATE ${GAUGE_LINK_OPTIONS})
  target_link_libraries(${name} PRIVATE gcc)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${GAUGE_FRAMEWORK_DIR}/gauge.ld")
  if(NOT G_NO_DIST)
    set_property(GLOBAL APPEND PROPERTY GAUGE_DIST_MODULES ${name})
  endif()
endfunction()
