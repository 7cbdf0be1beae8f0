// Feeds arbitrary bytes to the bench as a module file and drives it as the bench does (see
// drive.h). The bench reads modules from files, so each input is written to fuzz.gau in a
// folder of this process's own (under TMPDIR), removed when the process ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/drive.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("gaugebench-fuzz-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const fs::path file = folder.path / "fuzz.gau";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) {
      std::fprintf(stderr, "module_fuzz: %s: cannot write; expected a writable TMPDIR\n",
                   file.c_str());
      std::exit(2);
    }
  }
  fuzz::drive([&](host::Simulator& sim) -> host::Module& { return sim.load(file); }, file);
  return 0;
}
