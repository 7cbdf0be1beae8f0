# gauge_module(<name>
#   SOURCES <file>...                 module sources
#   BITMAPS <id>=<file>...            bitmap resources, identifiers in hex (1000=plate.bmp)
#   DESCRIPTION <text>                version resource FileDescription
#   PRODUCT <text>                    version resource ProductName
#   [STRING_BLOCK <name>]             string table name, default 040904b0
#   [VERSION_STRINGS]                 add FileVersion, ProductVersion and the legal notice
#   [DEFINITIONS <def>...]            compile definitions for this module's sources
#   [NO_DIST]                         a test fixture: never copied to dist/
#   [NO_VERSION_RESOURCE]             a test fixture without the version resource
#   [HEAP_SIZE <bytes>]               the heap of malloc and operator new, default 262144
#   [SANITIZE <address|undefined>...]) build with AddressSanitizer, UndefinedBehaviorSanitizer
#
# Builds <name>.gau: a DLL that imports nothing and exports exactly Linkage and ImportTable,
# laid out by the framework's linker script (gauge.ld) in sections of least privilege:
# read-only executable code, writable records that are not executable, read-only constants and
# exports, then resources and relocations. The module's sources may include "gauge_bitmaps.h"
# (through module.h) for the size of every bitmap.
#
# Beside it, <name>.gau.debug: the same module unstripped with its DWARF, from which the bench
# names functions and lines and gdb reads symbols. The .gau is exactly what linking with -s writes.
#
# The gauge's code may use the kit's runtime (framework/runtime, a static library): global
# constructors and destructors, atexit, <cmath>, snprintf, the memory and string functions,
# malloc and operator new. The linker takes only the pieces the code uses; a gauge that uses none
# links exactly as before. What a module cannot have (iostreams, files, threads, exceptions,
# RTTI) stops the build with a line that names it.
#
# A module built with -fsanitize=address or -fsanitize=undefined (in CMAKE_CXX_FLAGS, on the
# target or with SANITIZE) links the kit's sanitizer runtime in place of the plain one: it still
# imports nothing, and runs only in the bench, which keeps its shadow memory and reports what it
# finds. -fsanitize=undefined brings -fsanitize=float-cast-overflow with it.
#
# The framework (sources, linker script) lies beside this file's folder: ../framework.
get_filename_component(GAUGE_KIT_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(GAUGE_FRAMEWORK_DIR "${GAUGE_KIT_ROOT}/framework")
set(GAUGE_RUNTIME_DIR "${GAUGE_FRAMEWORK_DIR}/runtime")
set(GAUGE_DEFAULT_HEAP_SIZE 262144)
set(GAUGE_COMPANY "Gauge Works")
set(GAUGE_LEGAL_NOTICE "Copyright (C) 2026 Gauge Works")

# CMake links every Windows program with kernel32, user32 and the rest; a gauge module links no
# import library, so that a call of a Windows function reaches missing.sh, which names it.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

set(GAUGE_COMPILE_OPTIONS
    -march=i586 -mtune=generic -mfpmath=387 -mno-sse -mno-mmx
    -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -fno-ident -fno-threadsafe-statics
    -fno-builtin -g
    -Wno-missing-field-initializers)  # designated initialisers leave host-owned fields 0

# Each call of a function that does not return (the C++ library's out-of-range report, the
# runtime's stop) keeps its own place in the code, so that a fault's line is the check that
# failed: at -Os GCC would share one such call between checks (cross-jumping), and the line table
# would give it one of their lines. A few bytes per shared call. A folder whose modules' bytes
# are fixed as released sets GAUGE_SHARED_FAULT_CALLS before it calls gauge_module().
set(GAUGE_FAULT_SITE_OPTIONS -fno-crossjumping)

# Warnings: -Wall -Wextra unless the project turns them off.
option(GAUGE_WARNINGS "Build gauge modules with -Wall -Wextra" ON)

# The optimisation. A module is built at -Os, and in a Debug build at -O0, where gdb sees every
# local. The kit puts its level in place of CMake's default one for each build type, so that
# any -O the author gives (in CMAKE_CXX_FLAGS, in CMAKE_CXX_FLAGS_<CONFIG> or on the target)
# comes later, or alone, and wins. Flags a module cannot be built with are refused aloud.
set(_gauge_optimize_flag "(^| )-O([0-3gsz]|fast)?( |$)")
foreach(_gauge_config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  string(STRIP "${CMAKE_CXX_FLAGS_${_gauge_config}_INIT}" _gauge_default)
  string(STRIP "${CMAKE_CXX_FLAGS_${_gauge_config}}" _gauge_flags)
  if(_gauge_flags STREQUAL _gauge_default)  # CMake's, not the author's
    string(REGEX REPLACE "${_gauge_optimize_flag}" " " _gauge_flags "${_gauge_flags}")
    if(NOT _gauge_config STREQUAL "DEBUG" AND NOT CMAKE_CXX_FLAGS MATCHES "${_gauge_optimize_flag}")
      set(_gauge_flags "-Os ${_gauge_flags}")
    endif()
    string(STRIP "${_gauge_flags}" CMAKE_CXX_FLAGS_${_gauge_config})
  endif()
endforeach()
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES
   AND NOT CMAKE_CXX_FLAGS MATCHES "${_gauge_optimize_flag}")
  string(STRIP "-Os ${CMAKE_CXX_FLAGS}" CMAKE_CXX_FLAGS)  # no build type: the release level
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" _gauge_config)
list(JOIN GAUGE_COMPILE_OPTIONS " " _gauge_options)
foreach(_gauge_refused IN ITEMS -fexceptions -frtti -fasynchronous-unwind-tables -funwind-tables
                                -fstack-protector -fstack-protector-strong -fstack-protector-all
                                -fthreadsafe-statics -msse -msse2 -mfpmath=sse -mmmx -m64)
  foreach(_gauge_variable CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${_gauge_config})
    if(" ${${_gauge_variable}} " MATCHES " ${_gauge_refused} ")
      message(WARNING "gauge kit: ${_gauge_refused} in ${_gauge_variable} is refused: gauge "
                      "code is built with ${_gauge_options}, which come later and win (a "
                      "module has no exceptions, RTTI, unwinding tables, stack guard or SSE); "
                      "drop it")
    endif()
  endforeach()
endforeach()
set(GAUGE_LINK_OPTIONS
    -nostdlib -nostartfiles
    -Wl,--entry,___gauge_entry  # gauge.ld: DllMain, or the runtime's start when linked
    "-Wl,--error-handling-script,${GAUGE_RUNTIME_DIR}/missing.sh"
    -Wl,--no-insert-timestamp
    -Wl,--enable-reloc-section
    -Wl,--disable-runtime-pseudo-reloc
    -Wl,--major-os-version,4 -Wl,--minor-os-version,0
    -Wl,--subsystem,windows:4.0
    -Wl,--file-alignment,512 -Wl,--section-alignment,4096
    -Wl,--build-id=none
    "-Wl,-T,${GAUGE_FRAMEWORK_DIR}/gauge.ld")


# The headers a module cannot have (<iostream>, <thread>, ...): each stops the build with a line
# that cites the tutorial where this kit holds it, written from framework/runtime/stubs into
# the build folder.
set(GAUGE_KIT_DOC "${GAUGE_KIT_ROOT}/docs/your-first-gauge.md")
set(GAUGE_STUB_DIR "${CMAKE_BINARY_DIR}/gauge_kit_stubs")
file(GLOB _gauge_stubs LIST_DIRECTORIES false "${GAUGE_RUNTIME_DIR}/stubs/*")
foreach(_gauge_stub IN LISTS _gauge_stubs)
  get_filename_component(_gauge_stub_name "${_gauge_stub}" NAME)
  configure_file("${_gauge_stub}" "${GAUGE_STUB_DIR}/${_gauge_stub_name}" @ONLY)
endforeach()

# The runtime, one library for every module of the project. Its own loops stay loops: the
# compiler must not turn memset's loop into a call to memset.
if(NOT TARGET gauge_runtime)
  if(EXISTS "${GAUGE_RUNTIME_DIR}/stb_sprintf.h")  # an installed kit carries its copy
    set(GAUGE_STB_DIR "${GAUGE_RUNTIME_DIR}")
  else()
    set(GAUGE_STB_DIR /usr/include/stb)  # Debian's libstb-dev
  endif()
  add_library(gauge_runtime STATIC
    "${GAUGE_RUNTIME_DIR}/fail.cpp" "${GAUGE_RUNTIME_DIR}/start.cpp"
    "${GAUGE_RUNTIME_DIR}/heap.cpp" "${GAUGE_RUNTIME_DIR}/string.cpp"
    "${GAUGE_RUNTIME_DIR}/printf.cpp" "${GAUGE_RUNTIME_DIR}/math.cpp"
    "${GAUGE_RUNTIME_DIR}/log.cpp" "${GAUGE_RUNTIME_DIR}/tree.cpp"
    "${GAUGE_RUNTIME_DIR}/list.cpp" "${GAUGE_RUNTIME_DIR}/hashtable.cpp"
    "${GAUGE_RUNTIME_DIR}/hash.cpp" "${GAUGE_RUNTIME_DIR}/sort.cpp"
    "${GAUGE_RUNTIME_DIR}/arith.cpp" "${GAUGE_RUNTIME_DIR}/rand.cpp"
    "${GAUGE_RUNTIME_DIR}/strtol.cpp" "${GAUGE_RUNTIME_DIR}/strtod.cpp"
    "${GAUGE_RUNTIME_DIR}/scanf.cpp" "${GAUGE_RUNTIME_DIR}/abort.cpp")
  set_target_properties(gauge_runtime PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                                 CXX_EXTENSIONS OFF)
  target_include_directories(gauge_runtime PRIVATE "${GAUGE_STB_DIR}" "${GAUGE_FRAMEWORK_DIR}")
  # The runtime is the kit's own code: always at -Os, whatever the build type.
  # (Not built with GAUGE_FAULT_SITE_OPTIONS: a fault report names the author's frame, whose
  # calls are the author's code's, and the runtime would grow by some 600 bytes for nothing.)
  target_compile_options(gauge_runtime PRIVATE ${GAUGE_COMPILE_OPTIONS} -Os
                                               -fno-tree-loop-distribute-patterns)
  # For sanitized modules: the same runtime whose heap keeps redzones and a quarantine and tells
  # the bench of its blocks, and whose memory, string and printf functions tell it of each range
  # they read and write (checked_string.cpp for string.cpp, checked_printf.cpp for printf.cpp),
  # and the sanitizers' own calls. Neither is instrumented itself.
  get_target_property(_gauge_runtime_sources gauge_runtime SOURCES)
  list(TRANSFORM _gauge_runtime_sources REPLACE "/string\\.cpp$" "/checked_string.cpp")
  list(TRANSFORM _gauge_runtime_sources REPLACE "/printf\\.cpp$" "/checked_printf.cpp")
  add_library(gauge_runtime_sanitized STATIC EXCLUDE_FROM_ALL ${_gauge_runtime_sources})
  add_library(gauge_sanitizer STATIC EXCLUDE_FROM_ALL
    "${GAUGE_RUNTIME_DIR}/note.cpp" "${GAUGE_RUNTIME_DIR}/asan.cpp" "${GAUGE_RUNTIME_DIR}/ubsan.cpp")
  foreach(_gauge_library gauge_runtime_sanitized gauge_sanitizer)
    set_target_properties(${_gauge_library} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                                       CXX_EXTENSIONS OFF)
    target_include_directories(${_gauge_library} PRIVATE "${GAUGE_STB_DIR}" "${GAUGE_FRAMEWORK_DIR}")
    target_compile_options(${_gauge_library} PRIVATE ${GAUGE_COMPILE_OPTIONS} -Os
                           -fno-tree-loop-distribute-patterns -fno-sanitize=all)
  endforeach()
  target_compile_definitions(gauge_runtime_sanitized PRIVATE GAUGE_SANITIZE=1)
endif()

# At the end of the module's folder, when the flags are final: whether the module is built with
# a sanitizer, and then its runtime.
function(_gauge_sanitized name)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  get_target_property(options ${name} COMPILE_OPTIONS)
  set(flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ${options} ")
  string(REPLACE ";" " " flags "${flags}")
  set(kinds "")
  foreach(kind address undefined)
    if(flags MATCHES "[ :]-fsanitize=([^ >]*,)?${kind}[,> ]")
      list(APPEND kinds ${kind})
    endif()
  endforeach()
  if(kinds)
    set_target_properties(${name} PROPERTIES GAUGE_SANITIZE "${kinds}")
  endif()
  if(undefined IN_LIST kinds)
    target_compile_options(${name} PRIVATE -fsanitize=float-cast-overflow)
  endif()
  # The bench keeps no second stack for frames after their return, so the code that would ask
  # for one in every instrumented function is left out. (Frames align as the bench's calls do:
  # 16 bytes, which AddressSanitizer's frame layout needs.)
  if(address IN_LIST kinds)
    target_compile_options(${name} PRIVATE --param=asan-use-after-return=0)
  endif()
endfunction()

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
  cmake_parse_arguments(G "VERSION_STRINGS;NO_DIST;NO_VERSION_RESOURCE"
                        "DESCRIPTION;PRODUCT;STRING_BLOCK;HEAP_SIZE"
                        "SOURCES;BITMAPS;DEFINITIONS;SANITIZE" ${ARGN})
  foreach(kind IN LISTS G_SANITIZE)
    if(NOT kind MATCHES "^(address|undefined)$")
      message(FATAL_ERROR "gauge_module(${name}): SANITIZE ${kind}; expected address or undefined")
    endif()
  endforeach()
  if(NOT G_STRING_BLOCK)
    set(G_STRING_BLOCK "040904b0")
  endif()
  if(NOT DEFINED G_HEAP_SIZE)
    set(G_HEAP_SIZE ${GAUGE_DEFAULT_HEAP_SIZE})
  elseif(NOT G_HEAP_SIZE MATCHES "^[1-9][0-9]*$" OR G_HEAP_SIZE LESS 64 OR G_HEAP_SIZE GREATER 8388608)
    message(FATAL_ERROR "gauge_module(${name}): HEAP_SIZE is \"${G_HEAP_SIZE}\"; expected a "
                        "number of bytes from 64 to 8388608")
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
  target_include_directories(${name} BEFORE PRIVATE "${GAUGE_STUB_DIR}" "${GAUGE_RUNTIME_DIR}/include")
  target_include_directories(${name} PRIVATE "${GAUGE_FRAMEWORK_DIR}" "${generated}")
  target_compile_definitions(${name} PRIVATE ${G_DEFINITIONS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${GAUGE_COMPILE_OPTIONS}>)
  if(GAUGE_WARNINGS)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
  endif()
  # The compiler runs through compile.sh, which adds the kit's advice to its errors on
  # exceptions and RTTI.
  set_property(TARGET ${name} PROPERTY RULE_LAUNCH_COMPILE "${GAUGE_RUNTIME_DIR}/compile.sh")
  if(NOT GAUGE_SHARED_FAULT_CALLS)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${GAUGE_FAULT_SITE_OPTIONS}>)
  endif()
  # Objects with constructor or destructor tables pull in the runtime's start, which runs them:
  # the scan before each link writes the option into the response file.
  set(start_rsp "${generated}/runtime_start.rsp")
  if(NOT EXISTS "${start_rsp}")
    file(WRITE "${start_rsp}" "\n")
  endif()
  add_custom_command(TARGET ${name} PRE_LINK
    COMMAND "${CMAKE_COMMAND}" "-DOBJDUMP=${CMAKE_OBJDUMP}" "-DOUT=${start_rsp}"
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${name}>,|>"
            -P "${GAUGE_RUNTIME_DIR}/scan.cmake"
    VERBATIM)
  target_link_options(${name} PRIVATE ${GAUGE_LINK_OPTIONS} "-Wl,--defsym,__gauge_heap_size=${G_HEAP_SIZE}"
                                      "@${start_rsp}")
  # The kit's own module code is not instrumented in a sanitized module: the author's is.
  set_property(SOURCE "${GAUGE_FRAMEWORK_DIR}/module.cpp" TARGET_DIRECTORY ${name} APPEND PROPERTY
               COMPILE_OPTIONS "$<$<BOOL:$<TARGET_PROPERTY:GAUGE_SANITIZE>>:-fno-sanitize=all>")
  if(G_SANITIZE)
    list(JOIN G_SANITIZE "," kinds)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=${kinds}>)
  endif()
  # (A deferred call reads its arguments when it runs: the name goes in as text.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _gauge_sanitized [[${name}]])")
  set(sanitized "$<BOOL:$<TARGET_PROPERTY:${name},GAUGE_SANITIZE>>")
  target_link_libraries(${name} PRIVATE "$<${sanitized}:gauge_sanitizer>"
                                        "$<IF:${sanitized},gauge_runtime_sanitized,gauge_runtime>"
                                        gcc)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${GAUGE_FRAMEWORK_DIR}/gauge.ld")
  # SOURCE_DATE_EPOCH=0: strip writes the zero time stamp the linker writes.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${name}>" "$<TARGET_FILE:${name}>.debug"
    COMMAND "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0 "${CMAKE_STRIP}" "$<TARGET_FILE:${name}>")
  if(NOT G_NO_DIST)
    set_property(GLOBAL APPEND PROPERTY GAUGE_DIST_MODULES ${name})
  endif()
endfunction()
