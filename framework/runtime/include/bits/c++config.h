// The C++ library's configuration, for gauge code. The library declares std::string,
// std::allocator and their kin as instantiated in its own binary, which a module never links;
// with those declarations off, every member a gauge uses is compiled into the module, also at
// -O0, where nothing is inlined.
#include_next <bits/c++config.h>

#undef _GLIBCXX_EXTERN_TEMPLATE
#define _GLIBCXX_EXTERN_TEMPLATE 0
