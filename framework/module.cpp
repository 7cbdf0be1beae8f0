// The parts of a module that are the same in every module: the entry point, the services
// slot and the empty module routines.
#include "module.h"

extern "C" {
constinit GAUGESIMPORT ImportTable = {
    .import_id = GAUGE_IMPORT_ID_PANELS,
    .panels    = nullptr,  // stored by the host before any routine runs
    .end_id    = 0,
    .end_ptr   = nullptr,
};
}

extern "C" int GAUGE_CALL DllMain(void* /*module*/, std::uint32_t /*reason*/, void* /*reserved*/) {
  return 1;
}

namespace gauge {

void GAUGE_CALL empty_module_routine() {}

// A second routine, for modules whose init and deinit are distinct functions.
void GAUGE_CALL empty_module_routine_2() {}

}  // namespace gauge
