# find_package(GaugeKit): build gauge modules with the framework and test them with gaugebench.
#
#   gauge_module(<name> SOURCES ... BITMAPS <id>=<file>... DESCRIPTION ... PRODUCT ...)
#       <name>.gau, as GaugeModule.cmake describes; configure the project with the kit's
#       toolchain file, GAUGE_KIT_TOOLCHAIN (share/GaugeKit/cmake/mingw-i686.cmake).
#   gauge_script_test(<test> SCRIPT <file.gbs> MODULES <module target>...)
#       a CTest test that runs the bench script with gaugebench against the built modules.
get_filename_component(GAUGE_KIT_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(GAUGE_KIT_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/mingw-i686.cmake")
set(GAUGEBENCH "${GAUGE_KIT_PREFIX}/bin/gaugebench")

if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  message(FATAL_ERROR "GaugeKit: gauge modules are 32-bit Windows DLLs; configure with "
                      "-DCMAKE_TOOLCHAIN_FILE=${GAUGE_KIT_TOOLCHAIN}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/GaugeModule.cmake")

function(gauge_script_test name)
  cmake_parse_arguments(T "" "SCRIPT" "MODULES" ${ARGN})
  if(NOT T_SCRIPT OR NOT T_MODULES)
    message(FATAL_ERROR "gauge_script_test(${name}): expected SCRIPT <file.gbs> and MODULES <target>...")
  endif()
  get_filename_component(script "${T_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(folders "")
  foreach(m IN LISTS T_MODULES)
    list(APPEND folders --modules "$<TARGET_FILE_DIR:${m}>")
  endforeach()
  add_test(NAME ${name} COMMAND "${GAUGEBENCH}" run "${script}" ${folders}
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()
