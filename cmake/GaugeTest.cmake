# gauge_test(<name> SOURCES <file>... [LIBS <lib>...])
# A native GoogleTest program registered with CTest. Tests find the built modules through
# GAUGE_DIST_DIR (the dist/ folder) and GAUGE_FIXTURE_DIR (the test-only modules).
find_package(GTest REQUIRED)
include(GoogleTest)

set(GAUGE_DIST_DIR "${PROJECT_SOURCE_DIR}/dist" CACHE PATH "Where the built modules are")
set(GAUGE_FIXTURE_DIR "${PROJECT_SOURCE_DIR}/build/modules/tests/fixtures"
    CACHE PATH "Where the test-only modules are")

function(gauge_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE gaugehost ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    GAUGE_DIST_DIR="${GAUGE_DIST_DIR}"
    GAUGE_FIXTURE_DIR="${GAUGE_FIXTURE_DIR}"
    SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
