// The baseline of the bench's start-up figures (gaugebench_benchmark): an empty program linked
// only against the emulator library, which it touches so that the link keeps it.
#include <unicorn/unicorn.h>

int main() { return uc_version(nullptr, nullptr) == 0 ? 1 : 0; }
