# cmake --install build/native --prefix PREFIX: the kit, as a CMake package (find_package
# GaugeKit with PREFIX in CMAKE_PREFIX_PATH, or through the toolchain file).
#   PREFIX/bin/gaugebench
#   PREFIX/share/GaugeKit/cmake       GaugeKitConfig.cmake, GaugeModule.cmake, mingw-i686.cmake
#   PREFIX/share/GaugeKit/framework   the records, module sources and linker script
install(TARGETS gaugebench RUNTIME DESTINATION bin)
install(FILES cmake/GaugeKitConfig.cmake cmake/GaugeModule.cmake cmake/mingw-i686.cmake
        DESTINATION share/GaugeKit/cmake)
install(FILES framework/gauges.h framework/module.h framework/module.cpp framework/version.rc.in
              framework/gauge.ld
        DESTINATION share/GaugeKit/framework)
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/GaugeKitConfigVersion.cmake" VERSION 1.0.0
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES "${CMAKE_BINARY_DIR}/GaugeKitConfigVersion.cmake" DESTINATION share/GaugeKit/cmake)
