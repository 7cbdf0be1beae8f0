# cmake --install build/native --prefix PREFIX: the kit, as a CMake package (find_package
# GaugeKit with PREFIX in CMAKE_PREFIX_PATH, or through the toolchain file).
#   PREFIX/bin/gaugebench
#   PREFIX/bin/gaugebench_benchmark       frames per second of any module or panel, measuring
#                                     off, counting instructions and covering lines
#   PREFIX/lib/gaugekit/libgaugedwarf.so  the DWARF reader, which gaugebench opens only to name a
#                                     fault's line or give gdb symbols
#   PREFIX/share/GaugeKit/cmake       GaugeKitConfig.cmake, GaugeModule.cmake, mingw-i686.cmake
#   PREFIX/share/GaugeKit/framework   the records, module sources and linker script, and the
#                                     runtime (framework/runtime, with stb_sprintf.h)
#   PREFIX/share/GaugeKit/docs        the tutorial (your-first-gauge.md), the bench's reference
#                                     (BENCH.md) and the scripts' (SCRIPTS.md), which the kit's
#                                     messages cite by their path there
install(TARGETS gaugebench gaugebench_benchmark RUNTIME DESTINATION bin)
if(TARGET gaugedwarf)
  install(TARGETS gaugedwarf LIBRARY DESTINATION lib/gaugekit)
endif()
install(FILES cmake/GaugeKitConfig.cmake cmake/GaugeModule.cmake cmake/mingw-i686.cmake
        DESTINATION share/GaugeKit/cmake)
install(FILES framework/gauges.h framework/module.h framework/gauge_log.h framework/sanitizer.h
              framework/module.cpp framework/version.rc.in
              framework/gauge.ld
        DESTINATION share/GaugeKit/framework)
install(FILES framework/runtime/runtime.h framework/runtime/fail.cpp framework/runtime/start.cpp
              framework/runtime/heap.cpp framework/runtime/string.cpp
              framework/runtime/checked_string.cpp
              framework/runtime/printf.cpp framework/runtime/checked_printf.cpp
              framework/runtime/printf_family.h
              framework/runtime/math.cpp
              framework/runtime/log.cpp framework/runtime/number.h framework/runtime/tree.cpp
              framework/runtime/list.cpp framework/runtime/hashtable.cpp framework/runtime/hash.cpp
              framework/runtime/sort.cpp framework/runtime/arith.cpp framework/runtime/rand.cpp
              framework/runtime/strtol.cpp framework/runtime/strtod.cpp framework/runtime/scanf.cpp
              framework/runtime/abort.cpp
              framework/runtime/note.cpp framework/runtime/asan.cpp framework/runtime/ubsan.cpp
              framework/runtime/scan.cmake /usr/include/stb/stb_sprintf.h
        DESTINATION share/GaugeKit/framework/runtime)
install(PROGRAMS framework/runtime/missing.sh framework/runtime/compile.sh
        DESTINATION share/GaugeKit/framework/runtime)
install(DIRECTORY framework/runtime/include/ DESTINATION share/GaugeKit/framework/runtime/include)
install(DIRECTORY framework/runtime/stubs/ DESTINATION share/GaugeKit/framework/runtime/stubs)
install(FILES docs/your-first-gauge.md bench/BENCH.md bench/SCRIPTS.md
        DESTINATION share/GaugeKit/docs)
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/GaugeKitConfigVersion.cmake" VERSION 1.0.0
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES "${CMAKE_BINARY_DIR}/GaugeKitConfigVersion.cmake" DESTINATION share/GaugeKit/cmake)
