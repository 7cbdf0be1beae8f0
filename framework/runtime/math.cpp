// <cmath> for double, on the x87: its transcendental instructions (fsin, fcos, fptan, fpatan,
// fyl2x, fyl2xp1, f2xm1, fscale, fprem) do the work at 64-bit precision and the result is
// rounded once to double. The float forms round the double result.
#define __CRT__NO_INLINE  // math.h's own inline fabs, powf and kin would clash with these
#include <math.h>

#include <bit>

#include "runtime.h"

namespace {

using real = long double;  // the x87's own format

real fyl2x(real x, real y) {  // y * log2(x)
  real r;
  asm("fyl2x" : "=t"(r) : "0"(x), "u"(y) : "st(1)");
  return r;
}
real fyl2xp1(real x, real y) {  // y * log2(x + 1), for |x| < 1 - sqrt(2)/2
  real r;
  asm("fyl2xp1" : "=t"(r) : "0"(x), "u"(y) : "st(1)");
  return r;
}
real fpatan(real y, real x) {  // the angle of (x, y)
  real r;
  asm("fpatan" : "=t"(r) : "0"(x), "u"(y) : "st(1)");
  return r;
}
real f2xm1(real x) {  // 2^x - 1, for |x| <= 1
  asm("f2xm1" : "+t"(x));
  return x;
}
real fscale(real x, real n) {  // x * 2^trunc(n)
  asm("fscale" : "+t"(x) : "u"(n));
  return x;
}
real frndint(real x) {  // to an integer, in the current rounding mode (nearest)
  asm("frndint" : "+t"(x));
  return x;
}
// The x87's constants (fldln2, fldlg2, fldl2e), at its precision.
constexpr real kLn2   = 0.693147180559945309417232121458176568L;
constexpr real kLog2  = 0.301029995663981195213738894724493027L;  // log10(2)
constexpr real kLog2E = 1.442695040888963407359924681001892137L;  // log2(e)

// The binary exponent of a finite, non-zero x: x = m * 2^exponent with 1 <= |m| < 2.
void frexpl_parts(real x, int& exponent) {
  real mantissa, power;
  asm("fxtract" : "=t"(mantissa), "=u"(power) : "0"(x));
  exponent = static_cast<int>(power);
}

// To an integer with the rounding control set to `mode` (1 down, 2 up, 3 toward zero).
real round_with(real x, unsigned mode) {
  unsigned short saved, changed;
  asm volatile("fnstcw %0" : "=m"(saved));
  changed = static_cast<unsigned short>((saved & ~0x0c00u) | (mode << 10));
  asm volatile("fldcw %0" : : "m"(changed));
  x = frndint(x);
  asm volatile("fldcw %0" : : "m"(saved));
  return x;
}

// Reduces an angle beyond fsin's range (2^63) by 2 pi; fsin, fcos and fptan flag such an
// argument by setting C2 and leaving it unchanged. The remainder is exact: binary long division
// by 2 pi as the x87 holds it (pi at 64 bits, doubled), each subtraction exact (it takes a
// multiple of 2 pi from a number less than twice that multiple), at the x87's full precision for
// the while. (fprem1 would do the same on a processor, but emulators compute it in doubles.)
template <class Op>
real trig(real x, Op op) {
  unsigned short status;
  real r = op(x, status);
  if (!(status & 0x0400)) return r;
  if (isinf(x) || isnan(x)) return NAN;
  unsigned short saved, full;
  asm volatile("fnstcw %0" : "=m"(saved));
  full = static_cast<unsigned short>(saved | 0x0300);  // 64-bit precision
  asm volatile("fldcw %0" : : "m"(full));
  real two_pi;
  asm("fldpi\n\tfadd %%st(0), %%st" : "=t"(two_pi));
  r = x < 0 ? -x : x;
  int r_exponent, p_exponent;
  frexpl_parts(r, r_exponent);
  frexpl_parts(two_pi, p_exponent);
  real t = fscale(two_pi, r_exponent - p_exponent);  // two_pi times a power of 2, near r
  if (t > r) t /= 2;                                 // now t <= r < 2t
  for (; t >= two_pi; t /= 2) {
    if (r >= t) r -= t;  // stays below t, so below twice the next t
  }
  if (r > two_pi / 2) r -= two_pi;
  if (x < 0) r = -r;
  asm volatile("fldcw %0" : : "m"(saved));
  return op(r, status);
}
real exp2_real(real t) {
  if (isinf(t)) return t > 0 ? t : 0;
  const real n = frndint(t);
  return fscale(f2xm1(t - n) + 1, n);
}

// scale * log2(x). fyl2x itself is left the arguments it is defined for: positive and finite.
double logarithm(real x, real scale) {
  if (isnan(x) || x < 0) return NAN;
  if (x == 0) return -INFINITY;
  if (isinf(x)) return x;
  return static_cast<double>(fyl2x(x, scale));
}

bool is_integer(double y) { return isfinite(y) && frndint(y) == y; }

}  // namespace

extern "C" {

double sin(double x) {
  return static_cast<double>(trig(x, [](real v, unsigned short& s) {
    asm("fsin\n\tfnstsw %%ax" : "+t"(v), "=a"(s));
    return v;
  }));
}
double cos(double x) {
  return static_cast<double>(trig(x, [](real v, unsigned short& s) {
    asm("fcos\n\tfnstsw %%ax" : "+t"(v), "=a"(s));
    return v;
  }));
}
double tan(double x) {
  return static_cast<double>(trig(x, [](real v, unsigned short& s) {
    asm("fptan\n\tfnstsw %%ax\n\tfstp %%st(0)" : "+t"(v), "=a"(s));
    return v;
  }));
}
double atan2(double y, double x) { return static_cast<double>(fpatan(y, x)); }
double atan(double x) { return static_cast<double>(fpatan(x, 1)); }
double asin(double x) {
  const real c = sqrt(static_cast<double>((1 - static_cast<real>(x)) * (1 + static_cast<real>(x))));
  return static_cast<double>(fpatan(x, c));
}
double acos(double x) {
  const real s = sqrt(static_cast<double>((1 - static_cast<real>(x)) * (1 + static_cast<real>(x))));
  return static_cast<double>(fpatan(s, x));
}
double sqrt(double x) {
  real r = x;
  asm("fsqrt" : "+t"(r));
  return static_cast<double>(r);
}
double cbrt(double x) {
  if (x == 0 || !isfinite(x)) return x;
  const real a = fabs(x);
  real r       = exp2_real(fyl2x(a, 1) / 3);
  r -= (r - a / (r * r)) / 3;  // one Newton step
  return static_cast<double>(x < 0 ? -r : r);
}
double hypot(double x, double y) {
  if (isinf(x) || isinf(y)) return INFINITY;
  const real s = static_cast<real>(x) * x + static_cast<real>(y) * y;
  real r       = s;
  asm("fsqrt" : "+t"(r));
  return static_cast<double>(r);
}

double exp2(double x) { return static_cast<double>(exp2_real(x)); }
double exp(double x) { return static_cast<double>(exp2_real(x * kLog2E)); }
double expm1(double x) {
  if (fabs(x) < 1e-5) return static_cast<double>(x * (1 + x / 2 * (1 + static_cast<real>(x) / 3)));
  const real t = x * kLog2E;
  if (t > -1 && t < 1) return static_cast<double>(f2xm1(t));
  return static_cast<double>(exp2_real(t) - 1);
}
double log(double x) { return logarithm(x, kLn2); }
double log10(double x) { return logarithm(x, kLog2); }
double log2(double x) { return logarithm(x, 1); }
double log1p(double x) {
  if (fabs(x) < 1e-5) return static_cast<double>(x * (1 - x * (0.5L - static_cast<real>(x) / 3)));
  if (fabs(x) < 0.29) return static_cast<double>(fyl2xp1(x, kLn2));
  return logarithm(1 + static_cast<real>(x), kLn2);
}
double pow(double x, double y) {
  if (y == 0 || x == 1) return 1;
  if (isnan(x) || isnan(y)) return NAN;
  const bool integral = is_integer(y);
  if (integral && fabs(y) <= 64) {  // exact products, as far as the x87 holds them
    real r = 1, b = x;
    for (auto n = static_cast<unsigned>(fabs(y)); n != 0; n >>= 1, b *= b) {
      if (n & 1) r *= b;
    }
    return static_cast<double>(y < 0 ? 1 / r : r);
  }
  if (x == 0) return y < 0 ? INFINITY : 0;
  if (x < 0 && !integral) return NAN;
  const real r   = exp2_real(fyl2x(fabs(x), y));
  const bool odd = integral && fabs(y) < 9007199254740992.0 && fmod(y, 2) != 0;
  return static_cast<double>(x < 0 && odd ? -r : r);
}
double sinh(double x) {
  const real e = exp(x);
  return static_cast<double>((e - 1 / e) / 2);
}
double cosh(double x) {
  const real e = exp(x);
  return static_cast<double>((e + 1 / e) / 2);
}
double tanh(double x) {
  if (fabs(x) > 22) return x > 0 ? 1 : -1;
  const real e = expm1(2 * x);
  return static_cast<double>(e / (e + 2));
}

double fabs(double x) {
  real r = x;
  asm("fabs" : "+t"(r));
  return static_cast<double>(r);
}
double copysign(double x, double y) {
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(x) & ~(1ull << 63)) |
                               (std::bit_cast<std::uint64_t>(y) & (1ull << 63)));
}
double floor(double x) { return static_cast<double>(round_with(x, 1)); }
double ceil(double x) { return static_cast<double>(round_with(x, 2)); }
double trunc(double x) { return static_cast<double>(round_with(x, 3)); }
double round(double x) {
  const double t = trunc(x);
  return fabs(x - t) >= 0.5 ? t + copysign(1, x) : t;
}
long lround(double x) { return static_cast<long>(round(x)); }
double rint(double x) { return static_cast<double>(frndint(x)); }
double nearbyint(double x) { return rint(x); }
long lrint(double x) { return static_cast<long>(rint(x)); }
double fmod(double x, double y) {
  real r = x;
  unsigned short status;
  do {
    asm("fprem\n\tfnstsw %%ax" : "+t"(r), "=a"(status) : "u"(static_cast<real>(y)));
  } while (status & 0x0400);
  return static_cast<double>(r);
}
double remainder(double x, double y) {
  real r = x;
  unsigned short status;
  do {
    asm("fprem1\n\tfnstsw %%ax" : "+t"(r), "=a"(status) : "u"(static_cast<real>(y)));
  } while (status & 0x0400);
  return static_cast<double>(r);
}
double modf(double x, double* whole) {
  *whole = trunc(x);
  return isinf(x) ? copysign(0, x) : x - *whole;
}
double ldexp(double x, int n) { return static_cast<double>(fscale(x, n)); }
double scalbn(double x, int n) { return ldexp(x, n); }
double frexp(double x, int* exponent) {
  *exponent = 0;
  if (x == 0 || !isfinite(x)) return x;
  real mantissa = x, power;
  asm("fxtract" : "=t"(mantissa), "=u"(power) : "0"(mantissa));  // x = mantissa * 2^power
  *exponent = static_cast<int>(power) + 1;
  return static_cast<double>(mantissa / 2);
}
double fmin(double x, double y) { return isnan(x) || y < x ? y : x; }
double fmax(double x, double y) { return isnan(x) || y > x ? y : x; }
double fdim(double x, double y) { return x > y ? x - y : 0; }

// The float forms: the double result, rounded. The compiler would turn a float widened into
// sin and narrowed again into a call of sinf itself; `widen` hides where the double comes from.
static double widen(float x) {
  double d = x;
  asm("" : "+m"(d));
  return d;
}
#define GAUGE_FLOAT_FORM_1(name) \
  float name##f(float x) { return static_cast<float>(name(widen(x))); }
#define GAUGE_FLOAT_FORM_2(name) \
  float name##f(float x, float y) { return static_cast<float>(name(widen(x), widen(y))); }
GAUGE_FLOAT_FORM_1(sin)
GAUGE_FLOAT_FORM_1(cos)
GAUGE_FLOAT_FORM_1(tan)
GAUGE_FLOAT_FORM_1(asin)
GAUGE_FLOAT_FORM_1(acos)
GAUGE_FLOAT_FORM_1(atan)
GAUGE_FLOAT_FORM_2(atan2)
GAUGE_FLOAT_FORM_2(hypot)
GAUGE_FLOAT_FORM_1(exp)
GAUGE_FLOAT_FORM_2(pow)
GAUGE_FLOAT_FORM_1(fabs)
GAUGE_FLOAT_FORM_1(sqrt)
GAUGE_FLOAT_FORM_1(cbrt)
GAUGE_FLOAT_FORM_1(exp2)
GAUGE_FLOAT_FORM_1(log)
GAUGE_FLOAT_FORM_1(log10)
GAUGE_FLOAT_FORM_1(log2)
GAUGE_FLOAT_FORM_1(floor)
GAUGE_FLOAT_FORM_1(ceil)
GAUGE_FLOAT_FORM_1(trunc)
GAUGE_FLOAT_FORM_1(round)
GAUGE_FLOAT_FORM_2(fmod)
GAUGE_FLOAT_FORM_2(fmin)
GAUGE_FLOAT_FORM_2(fmax)
#undef GAUGE_FLOAT_FORM_1
#undef GAUGE_FLOAT_FORM_2

}  // extern "C"
