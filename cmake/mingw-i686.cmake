# Cross toolchain for the gauge modules: 32-bit Windows with mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# An installed kit (PREFIX/share/GaugeKit/cmake/this file) is found without CMAKE_PREFIX_PATH.
get_filename_component(_gauge_kit_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(EXISTS "${_gauge_kit_prefix}/share/GaugeKit/cmake/GaugeKitConfig.cmake")
  list(APPEND CMAKE_PREFIX_PATH "${_gauge_kit_prefix}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
endif()
# A sanitized build (-fsanitize= in the flags) links the kit's own sanitizer runtime into each
# module; the compiler's, which its check of a test program would link, is not there for
# Windows, so the check links no program.
if("${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "-fsanitize=")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()
