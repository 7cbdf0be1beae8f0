// The runtime's one way to stop a gauge, and the C++ support calls that can only stop it: a
// pure virtual call and the library's reports of a broken precondition (with exceptions off,
// std::string, std::vector and their kin report through these).
#include "runtime.h"

namespace gauge::runtime {

void fail(const char* message) {
  asm volatile("ud2\n\t.ascii \"GAUGE\"" : : "a"(message));
  __builtin_unreachable();
}

char* put_decimal(char* out, std::uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace gauge::runtime

extern "C" void __cxa_pure_virtual() { gauge::runtime::fail("pure virtual function called"); }

namespace std {
// Declared by the library's <bits/functexcept.h>.
void __throw_bad_alloc() { gauge::runtime::fail("std::bad_alloc"); }
void __throw_bad_array_new_length() { gauge::runtime::fail("std::bad_array_new_length"); }
void __throw_length_error(const char* what) { gauge::runtime::fail(what); }
void __throw_logic_error(const char* what) { gauge::runtime::fail(what); }
void __throw_out_of_range(const char* what) { gauge::runtime::fail(what); }
void __throw_out_of_range_fmt(const char* what, ...) { gauge::runtime::fail(what); }
void __throw_invalid_argument(const char* what) { gauge::runtime::fail(what); }
void __throw_bad_function_call() { gauge::runtime::fail("std::bad_function_call"); }
}  // namespace std
