// malloc, free and operator new and delete, from a heap inside the module. gauge.ld reserves
// the heap, uninitialised, after everything the file holds, and only when this file is linked;
// gauge_module(HEAP_SIZE) sets its size. Blocks are first fit with a 8-byte header, merged with
// free neighbours as the search passes them. The heap never returns null: when it cannot serve
// a request the gauge stops with a message that says so.
#include <new>

#include "runtime.h"

extern "C" {
// Laid out by gauge.ld.
extern unsigned char __gauge_heap_begin[], __gauge_heap_end[];
}

namespace {

struct Block {
  std::uint32_t size;  // bytes, this header included; a multiple of 8
  std::uint32_t used;
};
static_assert(sizeof(Block) == 8);

constexpr std::uint32_t kAlign = 8;

std::uint32_t heap_size() {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(__gauge_heap_end) -
                                    reinterpret_cast<std::uintptr_t>(__gauge_heap_begin));
}
Block* first() { return reinterpret_cast<Block*>(__gauge_heap_begin); }
Block* next(Block* b) {
  return reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(b) + b->size);
}
bool at_end(Block* b) { return reinterpret_cast<unsigned char*>(b) >= __gauge_heap_end; }

std::uint32_t free_bytes() {
  std::uint32_t n = 0;
  for (Block* b = first(); !at_end(b); b = next(b)) {
    if (!b->used) n += b->size - sizeof(Block);
  }
  return n;
}

[[noreturn]] void exhausted(const char* who, std::size_t wanted) {
  // "<who>: the heap is exhausted: N bytes asked, M of the heap's S bytes free; raise HEAP_SIZE
  // in gauge_module()"
  static char message[160];
  char* p  = message;
  auto put = [&p](const char* s) {
    while (*s) *p++ = *s++;
  };
  put(who);
  put(": the heap is exhausted: ");
  p = gauge::runtime::put_decimal(p, static_cast<std::uint32_t>(wanted));
  put(" bytes asked, ");
  p = gauge::runtime::put_decimal(p, free_bytes());
  put(" of the heap's ");
  p = gauge::runtime::put_decimal(p, heap_size());
  put(" bytes free; raise HEAP_SIZE in gauge_module()");
  *p = 0;
  gauge::runtime::fail(message);
}

void* allocate(std::size_t wanted, const char* who) {
  if (first()->size == 0) *first() = {heap_size() & ~(kAlign - 1), 0};  // the first call
  if (wanted > heap_size()) exhausted(who, wanted);
  const std::uint32_t size =
      (static_cast<std::uint32_t>(wanted) + sizeof(Block) + kAlign - 1) & ~(kAlign - 1);
  for (Block* b = first(); !at_end(b); b = next(b)) {
    if (b->used) continue;
    while (!at_end(next(b)) && !next(b)->used) b->size += next(b)->size;
    if (b->size < size) continue;
    if (b->size - size >= 2 * sizeof(Block)) {
      Block* rest = reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(b) + size);
      *rest       = {b->size - size, 0};
      b->size     = size;
    }
    b->used = 1;
    return b + 1;
  }
  exhausted(who, wanted);
}

Block* header_of(void* p) { return static_cast<Block*>(p) - 1; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return allocate(size, "malloc"); }

void free(void* p) {
  if (p != nullptr) header_of(p)->used = 0;
}

void* calloc(std::size_t count, std::size_t size) {
  const std::uint64_t total = std::uint64_t{count} * size;
  auto* p                   = static_cast<unsigned char*>(
      allocate(total > 0xffffffffu ? 0xffffffffu : static_cast<std::size_t>(total), "calloc"));
  for (std::size_t k = 0; k < total; ++k) p[k] = 0;
  return p;
}

void* realloc(void* old, std::size_t size) {
  if (old == nullptr) return allocate(size, "realloc");
  const std::uint32_t had = header_of(old)->size - sizeof(Block);
  if (size <= had) return old;
  auto* p = static_cast<unsigned char*>(allocate(size, "realloc"));
  for (std::uint32_t k = 0; k < had; ++k) p[k] = static_cast<unsigned char*>(old)[k];
  free(old);
  return p;
}

}  // extern "C"

std::uint32_t gauge_heap_in_use() {
  std::uint32_t n = 0;
  if (first()->size == 0) return 0;  // nothing asked for yet
  for (Block* b = first(); !at_end(b); b = next(b)) {
    if (b->used) n += b->size;
  }
  return n;
}

void* operator new(std::size_t size) { return allocate(size, "operator new"); }
void* operator new[](std::size_t size) { return allocate(size, "operator new[]"); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, "operator new");
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, "operator new[]");
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
