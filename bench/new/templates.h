// The files of the starting project that `gaugebench new` writes, built into the program from
// new/project/ (see bench/CMakeLists.txt). In them @NAME@ stands for the gauge's name, @KIT@
// for the kit's prefix and @TUTORIAL@, @BENCH_DOC@, @SCRIPTS_DOC@ for where its documents are.
#pragma once

namespace bench {

extern const char* const kNewCMakeLists;  // CMakeLists.txt
extern const char* const kNewSource;      // NAME.cpp
extern const char* const kNewScript;      // NAME.gbs
extern const char* const kNewReadme;      // README.md

}  // namespace bench
