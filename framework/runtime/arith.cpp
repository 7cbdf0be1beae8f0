// The C library's integer arithmetic: abs and div with their long forms.
#define __CRT__NO_INLINE  // stdlib.h's own inline llabs would clash with this one
#include <cstdlib>

extern "C" {

int abs(int x) { return x < 0 ? -x : x; }
long labs(long x) { return x < 0 ? -x : x; }
long long llabs(long long x) { return x < 0 ? -x : x; }
div_t div(int a, int b) { return {a / b, a % b}; }
ldiv_t ldiv(long a, long b) { return {a / b, a % b}; }

}  // extern "C"
