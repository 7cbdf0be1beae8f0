// malloc, free and operator new and delete, from a heap inside the module. gauge.ld reserves
// the heap, uninitialised, after everything the file holds, and only when this file is linked;
// gauge_module(HEAP_SIZE) sets its size.
//
// Free blocks sit in lists by size: one per quarter of each power of two, found through a
// bitmap, so that allocation and free take the same few steps whatever the number and the
// order of the blocks. A freed block merges at once with each free neighbour, which its
// header (the previous block's state) and the previous block's footer (its size) find.
//
// Every block the heap gives records the size asked and is followed, to its end, by guard
// bytes. free and realloc check both, so that a double free, a free of a pointer the heap never
// gave and a write past a block's end stop the gauge with a message that says which, as does a
// request the heap cannot serve: the heap never returns null.
//
// Built for a module compiled with -fsanitize=address (GAUGE_SANITIZE), each block has a right
// redzone of at least kRedzone bytes, the bench hears of each block given and freed (it keeps
// the shadow memory and the backtraces), and a freed block waits in a quarantine before the heap
// may give its bytes again, so that a use after free finds it still freed.
#include <new>

#include "runtime.h"
#ifndef GAUGE_SANITIZE
#define GAUGE_SANITIZE 0
#endif
#if GAUGE_SANITIZE
#include "sanitizer.h"
#endif

extern "C" {
// Laid out by gauge.ld.
extern unsigned char __gauge_heap_begin[], __gauge_heap_end[];
}

namespace {

using gauge::runtime::Message;
using std::uint32_t;

// A block: this header, then the caller's bytes (a used block) or the list links (a free one).
// A free block's last 4 bytes hold its size, for the block after it.
struct Block {
  uint32_t bits;  // the size in bytes, this header included, a multiple of 8; kUsed, kPrevUsed
  uint32_t tag;   // kUsedTag | the size asked, or kFreeTag
  Block* next_free;
  Block* prev_free;
};

constexpr uint32_t kUsed = 1, kPrevUsed = 2, kFlags = 7;
constexpr uint32_t kUsedTag = 0xa5000000u, kFreeTag = 0x5a000000u, kTagMask = 0xff000000u;
constexpr uint32_t kHeader         = 8;   // bits and tag
constexpr uint32_t kMinGuard       = 4;   // guard bytes at least, after the bytes asked
constexpr uint32_t kMinBlock       = 24;  // header, links and footer
constexpr unsigned char kGuardByte = 0xfd;

// Lists: for sizes from 2^f to 2^(f+1), four lists of a quarter of that each.
constexpr unsigned kSubBits = 2;
constexpr unsigned kLists   = 24 << kSubBits;  // sizes below 2^24 (the heap is at most 8 MiB)
constexpr unsigned kWords   = kLists / 32;

struct Heap {
  bool ready;
  uint32_t free_bytes;  // the free blocks' sizes less their headers
  uint32_t nonempty[kWords];
  Block* lists[kLists];
};
Heap heap;

#if GAUGE_SANITIZE
using namespace gauge::sanitizer;
constexpr uint32_t kRedzone = 16;
// The quarantine: the freed blocks, oldest first, in a ring, up to a quarter of the heap's bytes.
// A block leaves it, to be given again, only when newer ones push it out or when the heap has
// no room otherwise.
constexpr uint32_t kQuarantineBlocks = 1024;
struct Quarantine {
  void* blocks[kQuarantineBlocks];
  uint32_t sizes[kQuarantineBlocks];
  uint32_t first, count, bytes;
};
Quarantine quarantine;
void tell(Note what, const void* a, uint32_t b = 0, const void* c = nullptr) {
  __gauge_sanitizer_note(what, reinterpret_cast<std::uintptr_t>(a), b,
                         reinterpret_cast<std::uintptr_t>(c));
}
#else
constexpr uint32_t kRedzone = 0;
#endif

unsigned char* begin() { return __gauge_heap_begin; }
unsigned char* end() {
  const auto size = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(__gauge_heap_end) -
                                          reinterpret_cast<std::uintptr_t>(__gauge_heap_begin));
  return __gauge_heap_begin + (size & ~7u);
}
uint32_t heap_size() { return static_cast<uint32_t>(end() - begin()); }

uint32_t size_of(const Block* b) { return b->bits & ~kFlags; }
Block* at(void* p, uint32_t offset) {
  return reinterpret_cast<Block*>(static_cast<unsigned char*>(p) + offset);
}
Block* next(Block* b) { return at(b, size_of(b)); }
bool at_end(const Block* b) { return reinterpret_cast<const unsigned char*>(b) >= end(); }
uint32_t* footer(Block* b) { return reinterpret_cast<uint32_t*>(next(b)) - 1; }
uint32_t asked(const Block* b) { return b->tag & ~kTagMask; }
bool in_heap(const void* p) {
  return static_cast<const unsigned char*>(p) >= begin() &&
         static_cast<const unsigned char*>(p) < end();
}

unsigned top_bit(uint32_t x) { return 31u - static_cast<unsigned>(__builtin_clz(x)); }

// The list a free block of `size` bytes belongs to.
unsigned list_of(uint32_t size) {
  const unsigned f = top_bit(size);
  return (f << kSubBits) | ((size >> (f - kSubBits)) & ((1u << kSubBits) - 1));
}

// The first list at or after `first` with a block in it, or kLists.
unsigned first_nonempty(unsigned first) {
  unsigned word = first / 32;
  uint32_t bits = heap.nonempty[word] & (~0u << (first % 32));
  while (bits == 0) {
    if (++word == kWords) return kLists;
    bits = heap.nonempty[word];
  }
  return word * 32 + static_cast<unsigned>(__builtin_ctz(bits));
}

[[noreturn]] void broken_list(const char* who) {
  gauge::runtime::fail(Message(who)
                           .put(": the heap's list of free blocks is overwritten (a write into a "
                                "block after it was freed?)")
                           .text());
}

void insert(Block* b) {
  const uint32_t size = size_of(b);
  const unsigned list = list_of(size);
  b->bits &= ~kUsed;
  b->tag       = kFreeTag;
  b->next_free = heap.lists[list];
  b->prev_free = nullptr;
  if (b->next_free) b->next_free->prev_free = b;
  heap.lists[list] = b;
  heap.nonempty[list / 32] |= 1u << (list % 32);
  *footer(b) = size;
  if (!at_end(next(b))) next(b)->bits &= ~kPrevUsed;
  heap.free_bytes += size - kHeader;
}

void remove(Block* b, const char* who) {
  const unsigned list = list_of(size_of(b));
  if ((b->next_free && !in_heap(b->next_free)) || (b->prev_free && !in_heap(b->prev_free)) ||
      (!b->prev_free && heap.lists[list] != b)) {
    broken_list(who);
  }
  if (b->next_free) b->next_free->prev_free = b->prev_free;
  if (b->prev_free) {
    b->prev_free->next_free = b->next_free;
  } else {
    heap.lists[list] = b->next_free;
    if (!b->next_free) heap.nonempty[list / 32] &= ~(1u << (list % 32));
  }
  heap.free_bytes -= size_of(b) - kHeader;
}

void start() {
  heap.ready   = true;
  Block* whole = at(begin(), 0);
  whole->bits  = heap_size() | kPrevUsed;
  insert(whole);
#if GAUGE_SANITIZE
  tell(kHeap, begin(), 0, end());
#endif
}

// The bytes after those asked, to the block's end, made guard bytes.
void guard(Block* b) {
  auto* p         = reinterpret_cast<unsigned char*>(b);
  const auto* end = p + size_of(b);
  for (p += kHeader + asked(b); p < end; ++p) *p = kGuardByte;
}

// The bytes of the largest free block a request can have (its header and guard taken off).
uint32_t largest_free() {
  uint32_t largest = 0;
  for (unsigned list = kLists; list-- > 0;) {
    for (Block* b = heap.lists[list]; b; b = b->next_free) {
      if (size_of(b) > largest) largest = size_of(b);
    }
    if (largest) break;
  }
  return largest > kHeader + kMinGuard ? largest - kHeader - kMinGuard : 0;
}

[[noreturn]] void exhausted(const char* who, std::size_t wanted) {
  Message m(who);
  m.put(": the heap is exhausted: ")
      .put_decimal(static_cast<uint32_t>(wanted))
      .put(" bytes asked, ")
      .put_decimal(heap.free_bytes)
      .put(" of the heap's ")
      .put_decimal(heap_size())
      .put(" bytes free");
  if (heap.free_bytes >= wanted) {  // enough in all, but no one block holds it
    m.put(", fragmented: the largest free block holds ").put_decimal(largest_free()).put(" bytes");
  }
  gauge::runtime::fail(m.put("; raise HEAP_SIZE in gauge_module()").text());
}

#if GAUGE_SANITIZE
void give_back(void* p, const char* who);
bool release_oldest() {
  if (quarantine.count == 0) return false;
  const uint32_t k = quarantine.first;
  quarantine.first = (k + 1) % kQuarantineBlocks;
  --quarantine.count;
  quarantine.bytes -= quarantine.sizes[k];
  give_back(quarantine.blocks[k], "free");
  return true;
}
#endif

void* allocate(std::size_t wanted, const char* who) {
  if (!heap.ready) start();
  if (wanted > heap_size()) exhausted(who, wanted);
  uint32_t size = (static_cast<uint32_t>(wanted) + kHeader + kMinGuard + kRedzone + 7) & ~7u;
  if (size < kMinBlock) size = kMinBlock;
  // The first list whose every block is large enough: round up to the next list's start.
  const uint32_t rounded = size + (1u << (top_bit(size) - kSubBits)) - 1;
  unsigned list          = first_nonempty(list_of(rounded));
#if GAUGE_SANITIZE
  while (list == kLists && release_oldest()) list = first_nonempty(list_of(rounded));
#endif
  if (list == kLists) exhausted(who, wanted);
  Block* b = heap.lists[list];
  remove(b, who);
  if (size_of(b) - size >= kMinBlock) {
    Block* rest = at(b, size);
    rest->bits  = (size_of(b) - size) | kPrevUsed;
    b->bits     = size | (b->bits & kFlags);
    insert(rest);
  } else if (!at_end(next(b))) {
    next(b)->bits |= kPrevUsed;
  }
  b->bits |= kUsed;
  b->tag = kUsedTag | static_cast<uint32_t>(wanted);
  guard(b);
  unsigned char* p = reinterpret_cast<unsigned char*>(b) + kHeader;
#if GAUGE_SANITIZE
  tell(kAllocated, p, static_cast<uint32_t>(wanted), next(b));
#endif
  return p;
}

// The used block whose bytes start at `p`, checked: a pointer the heap gave, not freed since,
// its guard bytes whole.
Block* used_block(void* p, const char* who) {
  auto* b = reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - kHeader);
  if (!heap.ready || !in_heap(b) || (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
    gauge::runtime::fail(Message(who)
                             .put(": ")
                             .put_hex(reinterpret_cast<std::uintptr_t>(p))
                             .put(" is not a block the heap gave (a pointer into the heap's "
                                  "blocks, or from elsewhere)")
                             .text());
  }
  if ((b->tag & kTagMask) == kFreeTag && !(b->bits & kUsed)) {
    gauge::runtime::fail(Message(who)
                             .put(": the block at ")
                             .put_hex(reinterpret_cast<std::uintptr_t>(p))
                             .put(" was freed already (a double free)")
                             .text());
  }
  const uint32_t size = size_of(b);
  if ((b->tag & kTagMask) != kUsedTag || !(b->bits & kUsed) || size < kMinBlock ||
      size > static_cast<uint32_t>(end() - reinterpret_cast<unsigned char*>(b)) ||
      asked(b) + kHeader + kMinGuard > size) {
    gauge::runtime::fail(Message(who)
                             .put(": ")
                             .put_hex(reinterpret_cast<std::uintptr_t>(p))
                             .put(" is not a block the heap gave, or its record is overwritten "
                                  "(a write past the end of the block before it?)")
                             .text());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(b);
  for (uint32_t k = kHeader + asked(b); k < size; ++k) {
    if (bytes[k] != kGuardByte) {
      gauge::runtime::fail(Message(who)
                               .put(": a write past the end of the ")
                               .put_decimal(asked(b))
                               .put("-byte block at ")
                               .put_hex(reinterpret_cast<std::uintptr_t>(p))
                               .put(": its byte ")
                               .put_decimal(k - kHeader)
                               .put(" is overwritten")
                               .text());
    }
  }
  return b;
}

#if GAUGE_SANITIZE
// A freed block goes into the quarantine, the oldest leaving it to make room.
void release(void* p, const char* who) {
  if (p == nullptr) return;
  tell(kFreed, p);
  const uint32_t size = size_of(used_block(p, who));
  if (quarantine.count == kQuarantineBlocks) release_oldest();
  const uint32_t k     = (quarantine.first + quarantine.count++) % kQuarantineBlocks;
  quarantine.blocks[k] = p;
  quarantine.sizes[k]  = size;
  quarantine.bytes += size;
  while (quarantine.bytes > heap_size() / 4 && quarantine.count > 1) release_oldest();
}

void give_back(void* p, const char* who) {
#else
void release(void* p, const char* who) {
  if (p == nullptr) return;
#endif
  Block* b = used_block(p, who);
  b->bits &= ~kUsed;  // so that a second free of it is known, also once it is merged
  b->tag = kFreeTag;
  if (!(b->bits & kPrevUsed)) {  // merge with the free block before
    const uint32_t before_size = *(reinterpret_cast<uint32_t*>(b) - 1);  // its footer
    if (before_size < kMinBlock ||
        before_size > static_cast<uint32_t>(reinterpret_cast<unsigned char*>(b) - begin())) {
      broken_list(who);
    }
    auto* before = reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(b) - before_size);
    if (size_of(before) != before_size || (before->bits & kUsed)) broken_list(who);
    remove(before, who);
    before->bits += size_of(b);
    b = before;
  }
  Block* after = next(b);
  if (!at_end(after) && !(after->bits & kUsed)) {  // and with the free block after
    remove(after, who);
    b->bits += size_of(after);
  }
  insert(b);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return allocate(size, "malloc"); }

void free(void* p) { release(p, "free"); }

void* calloc(std::size_t count, std::size_t size) {
  const std::uint64_t total = std::uint64_t{count} * size;
  auto* p                   = static_cast<unsigned char*>(
      allocate(total > 0xffffffffu ? 0xffffffffu : static_cast<std::size_t>(total), "calloc"));
  for (std::size_t k = 0; k < total; ++k) p[k] = 0;
  return p;
}

void* realloc(void* old, std::size_t size) {
  if (old == nullptr) return allocate(size, "realloc");
  Block* b = used_block(old, "realloc");
  if (size <= size_of(b) - kHeader - kMinGuard - kRedzone &&
      !GAUGE_SANITIZE) {  // it fits where it is
    b->tag = kUsedTag | static_cast<uint32_t>(size);
    guard(b);
    return old;
  }
  const uint32_t had = asked(b);
  auto* p            = static_cast<unsigned char*>(allocate(size, "realloc"));
  for (uint32_t k = 0; k < had; ++k) p[k] = static_cast<unsigned char*>(old)[k];
  release(old, "realloc");
  return p;
}

}  // extern "C"

// What is not free, the free blocks' headers included (and not the quarantine's blocks, which
// are free to the gauge).
std::uint32_t gauge_heap_in_use() {
#if GAUGE_SANITIZE
  const uint32_t held = quarantine.bytes;
#else
  const uint32_t held = 0;
#endif
  return heap.ready ? heap_size() - heap.free_bytes - held : 0;
}

const std::nothrow_t
    std::nothrow{};  // the tag of new (std::nothrow), which never returns null here

void* operator new(std::size_t size) { return allocate(size, "operator new"); }
void* operator new[](std::size_t size) { return allocate(size, "operator new[]"); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, "operator new");
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, "operator new[]");
}
void operator delete(void* p) noexcept { release(p, "operator delete"); }
void operator delete[](void* p) noexcept { release(p, "operator delete[]"); }
void operator delete(void* p, std::size_t) noexcept { release(p, "operator delete"); }
void operator delete[](void* p, std::size_t) noexcept { release(p, "operator delete[]"); }
