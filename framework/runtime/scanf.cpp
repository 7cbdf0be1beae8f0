// sscanf and vsscanf: reading values out of text, with the conversions snprintf writes (%d %i
// %u %o %x %X %p %c %s %[set] %f %e %g %a and their upper-case forms, %n and %%), the length
// modifiers hh h l ll j z t L, a width and * to read without storing. The numbers are read as
// strtol and strtod read them.
#include <cstdarg>
#include <cstdint>

#include "number.h"

namespace {

using gauge::runtime::space;

enum class Length { none, hh, h, l, ll, L };

// A number's text, at most `width` characters of it, copied so that the reader stops there.
struct Field {
  char text[64];
  explicit Field(const char* from, unsigned width) {
    unsigned n = 0;
    if (width > sizeof text - 1) width = sizeof text - 1;
    for (; n < width && from[n]; ++n) text[n] = from[n];
    text[n] = 0;
  }
};

void store_integer(va_list& args, Length length, std::uint64_t v) {
  switch (length) {
    case Length::hh:
      *va_arg(args, unsigned char*) = static_cast<unsigned char>(v);
      break;
    case Length::h:
      *va_arg(args, unsigned short*) = static_cast<unsigned short>(v);
      break;
    case Length::ll:
      *va_arg(args, std::uint64_t*) = v;
      break;
    default:  // int, long, size_t, ptrdiff_t and intmax_t's 32 bits, and pointers
      *va_arg(args, std::uint32_t*) = static_cast<std::uint32_t>(v);
      break;
  }
}

// Whether `c` is in the set that starts after `%[` at `set` (which moves past its `]`).
bool in_set(const char* set, const char* set_end, bool negated, char c) {
  bool found = false;
  for (const char* s = set; s < set_end; ++s) {
    if (s + 2 < set_end && s[1] == '-') {  // a range; a - first or last is itself
      if (c >= s[0] && c <= s[2]) found = true;
      s += 2;
    } else if (*s == c) {
      found = true;
    }
  }
  return found != negated;
}

}  // namespace

extern "C" {

int vsscanf(const char* input, const char* format, va_list args) {
  const char* in = input;
  int assigned   = 0;
  bool converted = false;  // whether any conversion took input, for the EOF return
  va_list ap;
  va_copy(ap, args);
  for (const char* f = format; *f; ++f) {
    if (space(*f)) {
      while (space(*in)) ++in;
      continue;
    }
    if (*f != '%' || f[1] == '%') {
      if (*f == '%') {
        ++f;
        while (space(*in)) ++in;
      }
      if (*in == 0) break;  // input failure
      if (*in != *f) break;
      ++in;
      continue;
    }
    ++f;
    const bool store = *f != '*';
    if (!store) ++f;
    unsigned width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<unsigned>(*f++ - '0');
    Length length = Length::none;
    if (*f == 'h')
      length = *++f == 'h' ? (++f, Length::hh) : Length::h;
    else if (*f == 'l')
      length = *++f == 'l' ? (++f, Length::ll) : Length::l;
    else if (*f == 'L' || *f == 'q')
      ++f, length = Length::L;
    else if (*f == 'j' || *f == 'z' || *f == 't')
      ++f;
    const char c = *f;
    if (c == 0) break;
    if (c == 'n') {
      if (store) store_integer(ap, length, static_cast<std::uint64_t>(in - input));
      continue;
    }
    if (c != 'c' && c != '[') {
      while (space(*in)) ++in;
    }
    if (*in == 0) break;  // input failure
    if (c == 'c' || c == 's' || c == '[') {
      if (width == 0) width = c == 'c' ? 1 : ~0u;
      const char* set     = nullptr;
      const char* set_end = nullptr;
      bool negated        = false;
      if (c == '[') {
        set = f + 1;
        if (*set == '^') negated = true, ++set;
        set_end = *set == ']' ? set + 1 : set;  // a ] first is in the set
        while (*set_end && *set_end != ']') ++set_end;
        if (*set_end == 0) break;  // a set with no end: the format is bad
        f = set_end;
      }
      char* to   = store ? va_arg(ap, char*) : nullptr;
      unsigned n = 0;
      for (; n < width && in[n]; ++n) {
        if (c == 's' && space(in[n])) break;
        if (c == '[' && !in_set(set, set_end, negated, in[n])) break;
        if (to) to[n] = in[n];
      }
      if (n == 0 || (c == 'c' && n < width)) break;  // a matching failure
      if (to && c != 'c') to[n] = 0;
      in += n;
      converted = true;
      if (store) ++assigned;
      continue;
    }
    const Field field(in, width == 0 ? ~0u : width);
    const char* end = field.text;
    if (c == 'f' || c == 'e' || c == 'g' || c == 'a' || c == 'F' || c == 'E' || c == 'G' ||
        c == 'A') {
      const auto r = gauge::runtime::read_real(field.text);
      end          = r.end;
      if (end != field.text && store) {
        if (length == Length::L)
          *va_arg(ap, long double*) = r.value;
        else if (length == Length::l)
          *va_arg(ap, double*) = static_cast<double>(r.value);
        else
          *va_arg(ap, float*) = static_cast<float>(r.value);
      }
    } else {
      int base = 0;
      switch (c) {
        case 'd':
        case 'u':
          base = 10;
          break;
        case 'i':
          base = 0;
          break;
        case 'o':
          base = 8;
          break;
        case 'x':
        case 'X':
        case 'p':
          base = 16;
          break;
        default:
          va_end(ap);
          return converted ? assigned : -1;  // a conversion this reader does not know
      }
      const auto n = gauge::runtime::read_integer(field.text, base);
      end          = n.end;
      if (end != field.text && store) {
        store_integer(ap, c == 'p' ? Length::none : length,
                      n.negative ? 0 - n.magnitude : n.magnitude);
      }
    }
    if (end == field.text) break;  // a matching failure
    in += end - field.text;
    converted = true;
    if (store) ++assigned;
  }
  va_end(ap);
  return converted || *in != 0 ? assigned : -1;
}

int sscanf(const char* input, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsscanf(input, format, args);
  va_end(args);
  return n;
}

// The names stdio.h calls them by.
int __mingw_vsscanf(const char* input, const char* format, va_list args)
    __attribute__((alias("vsscanf")));
int __mingw_sscanf(const char* input, const char* format, ...) __attribute__((alias("sscanf")));

}  // extern "C"
