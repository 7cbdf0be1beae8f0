// abort, which the C++ library's headers call where a debug build finds a broken assumption
// (splicing between lists whose allocators differ): it stops the gauge with a message.
#include "runtime.h"

extern "C" [[noreturn]] void abort() {
  gauge::runtime::fail("abort() called: the C++ library found a broken assumption");
}
