// snprintf and its family, writing into a buffer (printf_family.h): stb_sprintf's.
#include <cstdarg>

#include "printf_family.h"

extern "C" {

int vsnprintf(char* buf, std::size_t n, const char* format, va_list args) {
  // With no room, only counted: given the buffer, stb_sprintf would end it at buf[-1].
  return stbsp_vsnprintf(n == 0 ? nullptr : buf, clamp(n), format, args);
}
int vsprintf(char* buf, const char* format, va_list args) {
  return stbsp_vsprintf(buf, format, args);
}

}  // extern "C"
