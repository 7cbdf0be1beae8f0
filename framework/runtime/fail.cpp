// The runtime's one way to stop a gauge, and the C++ support calls that can only stop it: a
// pure virtual call and the library's reports of a broken precondition (with exceptions off,
// std::string, std::vector and their kin report through these).
#include <cstdarg>

#include "runtime.h"

namespace gauge::runtime {

void fail(const char* message) {
  asm volatile("ud2\n\t.ascii \"GAUGE\"" : : "a"(message));
  __builtin_unreachable();
}

namespace {
char message[256];
}

Message::Message(const char* text) { put(text); }

Message& Message::put(const char* text) {
  while (*text && length_ < sizeof message - 1) message[length_++] = *text++;
  return *this;
}

Message& Message::put_decimal(std::uint32_t value) {
  char digits[11];
  int n     = 10;
  digits[n] = 0;
  do {
    digits[--n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return put(digits + n);
}

Message& Message::put_hex(std::uint32_t value) {
  char digits[11] = "0x";
  for (int k = 0; k < 8; ++k) digits[2 + k] = "0123456789abcdef"[(value >> (28 - 4 * k)) & 15];
  digits[10] = 0;
  return put(digits);
}

const char* Message::text() {
  message[length_] = 0;
  return message;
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
// The library's message with its values: "%s: __pos (which is %zu) > this->size() (which is
// %zu)". It formats only %s, %zu, %lu, %d and %%, and so does this.
void __throw_out_of_range_fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gauge::runtime::Message m("");
  char one[2] = {};
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      one[0] = *f;
      m.put(one);
      continue;
    }
    if (f[1] == 'z' || f[1] == 'l') ++f;
    switch (*++f) {
      case 's':
        m.put(va_arg(args, const char*));
        break;
      case 'u':
        m.put_decimal(va_arg(args, unsigned));
        break;
      case 'd': {
        const int v = va_arg(args, int);
        if (v < 0) m.put("-");
        m.put_decimal(v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
        break;
      }
      case 0:
        --f;  // a % at the end: the loop ends
        [[fallthrough]];
      default:
        m.put("%");
        break;
    }
  }
  va_end(args);
  gauge::runtime::fail(m.text());
}
void __throw_invalid_argument(const char* what) { gauge::runtime::fail(what); }
void __throw_bad_function_call() { gauge::runtime::fail("std::bad_function_call"); }
}  // namespace std
