// Modules built with -fsanitize=address or -fsanitize=undefined: the shadow memory GCC's code
// reads, kept right for the heap and the globals as the kit's runtime tells of them
// (sanitizer.h), and each finding reported in the sanitizers' own words, at the author's line,
// with the stacks that allocated and freed a heap block; the blocks left at unload as leaks.
#include "sanitizer.h"

#include <algorithm>
#include <cstring>

#include "impl.h"

namespace host {
namespace {

namespace san = gauge::sanitizer;

constexpr int kSignalAbrt           = 6;           // as gdb numbers it
constexpr std::uint32_t kFrameMagic = 0x41b58ab3;  // the start of an instrumented stack frame
constexpr std::uint32_t kGlobalSize = 32;          // GCC's description of one global

// One shadow byte stands for 8 bytes of memory, so addresses that differ in their low three bits
// alone share one: 0x1000 and 0x1007 give the same result, 0x1008 the next byte.
constexpr std::uint32_t shadow_of(std::uint32_t address) {
  return (address >> 3) + san::kShadowOffset;
}
// The sum is made in 64 bits so that adding 0xfff cannot wrap before the mask: 1 and 0x1000 both
// give 0x1000, 0x1001 gives 0x2000, and 0 stays 0.
constexpr std::uint32_t round_page(std::uint64_t n) {
  return static_cast<std::uint32_t>((n + 0xfff) & ~std::uint64_t{0xfff});
}

// Unicorn calls this from its own C code, which a C++ exception must not unwind through. What
// on_note throws is therefore parked in `pending` and the emulation is stopped instead.
void hook_note(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* impl = static_cast<Simulator::Impl*>(user);
  try {
    impl->on_note(static_cast<std::uint32_t>(address));
  } catch (...) {
    impl->pending = std::current_exception();
    uc_emu_stop(uc);
  }
}

}  // namespace

// What the host knows of its sanitized modules. sanitize() adds a module's entry, on_note() fills
// it while the module runs, leaks() reads it, and unsanitize() drops it.
struct Simulator::Impl::Sanitizers {
  // A freed block stays in the map with both its stacks, so that a later use or second free can
  // show them. It goes when a new allocation covers its address.
  struct Block {
    std::uint32_t size = 0;
    bool freed         = false;
    Stack allocated, freed_by;
  };
  struct Global {
    std::uint32_t begin, size, end;  // end: past its redzone
    std::string name, file;
  };
  // `shadow_size` is 0 for a module built without AddressSanitizer. on_note() takes that as the
  // sign to leave shadow memory alone, though it still records the blocks.
  struct Sanitized {
    std::uint32_t base = 0, image_size = 0, kinds = 0;
    std::uint32_t shadow = 0, shadow_size = 0;  // the image's shadow, when mapped
    std::uint32_t heap_begin = 0, heap_end = 0;
    // Ordered by address, which heap_place() needs to find a block's neighbours and on_note() to
    // erase a range of old blocks.
    std::map<std::uint32_t, Block> blocks;  // by the address given
    std::vector<Global> globals;
    uc_hook hook   = 0;
    bool cut_short = false;  // a call into it stopped half way: no leaks are reported
  };
  // The code hook is handed the address it fired at and nothing else about the module, so that
  // address is the key.
  std::map<std::uint32_t, Sanitized> modules;  // by the runtime's note address
  // Mapped once, for the first module that needs it, and shared by later ones; unsanitize() leaves
  // it in place.
  bool low_shadow = false;                     // the shadow of the host's memory and the stack
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shadows;  // [begin, end) mapped

  Sanitized* at_note(std::uint32_t note) {
    auto it = modules.find(note);
    return it == modules.end() ? nullptr : &it->second;
  }
  Sanitized* by_base(std::uint32_t base) {
    for (auto& [note, s] : modules) {
      if (s.base == base) return &s;
    }
    return nullptr;
  }
};

// Defined here because `delete` needs the complete type, which this file alone gives, to run the
// destructor.
void Simulator::Impl::DropSanitizers::operator()(Sanitizers* s) const { delete s; }

namespace {

using Sanitizers = Simulator::Impl::Sanitizers;

// The shadow of the 8-byte granules from `begin` (a multiple of 8) to `end`, set to `value`.
void set_shadow(Simulator::Impl& impl, std::uint32_t begin, std::uint32_t end, std::uint8_t value) {
  // An empty or reversed range writes nothing; without this test the unsigned difference below
  // would wrap to a huge size.
  if (end <= begin) return;
  // A last granule covered in part is written too: a range of 12 bytes sets 2 shadow bytes.
  // Callers that want the tail left partly addressable go through unpoison().
  const std::vector<std::uint8_t> bytes((end - begin + 7) / 8, value);
  uc_mem_write(impl.uc, shadow_of(begin), bytes.data(), bytes.size());
}

// `size` bytes from `begin` (a multiple of 8) made addressable, the last granule in part.
void unpoison(Simulator::Impl& impl, std::uint32_t begin, std::uint32_t size) {
  set_shadow(impl, begin, begin + (size & ~7u), 0);
  // The tail's shadow byte holds how many of its bytes may be used. For 13 bytes the first granule
  // gets 0 and the second gets 5; a size that is a multiple of 8 has no such byte.
  if (size & 7) {
    const std::uint8_t part = static_cast<std::uint8_t>(size & 7);
    uc_mem_write(impl.uc, shadow_of(begin + (size & ~7u)), &part, 1);
  }
}

// Shadow that is not mapped reads as 0, which means addressable.
std::uint8_t shadow_byte(Simulator::Impl& impl, std::uint32_t address) {
  std::uint8_t v = 0;
  uc_mem_read(impl.uc, shadow_of(address), &v, 1);
  return v;
}

// The first of the `size` bytes from `begin` that the shadow marks not addressable, if any. The
// shadow is read a page at a time; a page not mapped shadows memory that holds nothing poisoned.
std::optional<std::uint32_t> first_poisoned(Simulator::Impl& impl, std::uint32_t begin,
                                            std::uint32_t size) {
  // Kept in 64 bits and capped at 4 GiB, so that a range running past the top of the address space
  // ends there rather than wrapping to a small end.
  const std::uint64_t end = std::min(std::uint64_t{begin} + size, std::uint64_t{1} << 32);
  std::uint8_t page[0x1000];
  // Starts at the granule that holds `begin`, which may lie before it. Both branches of the body
  // move `granule` on, so the loop header does not.
  for (std::uint64_t granule = begin & ~7u; granule < end;) {
    const std::uint32_t shadow = shadow_of(static_cast<std::uint32_t>(granule));
    // The smaller of what is left in this shadow page and the granules still to look at, so one
    // read stays within one page and within the buffer.
    const auto count           = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(0x1000 - (shadow & 0xfff), (end - granule + 7) / 8));
    if (uc_mem_read(impl.uc, shadow, page, count) == UC_ERR_OK) {
      for (std::uint32_t k = 0; k < count; ++k, granule += 8) {
        const std::uint8_t v = page[k];
        if (v == 0) continue;
        // A value from 1 to 7: that many bytes of the granule are addressable, the rest not.
        const std::uint64_t bad = std::max<std::uint64_t>(begin, v >= 0x80 ? granule : granule + v);
        // The bad byte counts only if it is in the range. With shadow value 4 at 0x1000, 4 bytes
        // from 0x1003 give 0x1004, while 1 byte from 0x1003 gives nothing, since the range ends
        // before the bad part.
        if (bad < std::min(end, granule + 8)) return static_cast<std::uint32_t>(bad);
      }
    } else {
      granule += std::uint64_t{count} * 8;
    }
  }
  return std::nullopt;
}

std::string region(std::uint32_t begin, std::uint32_t size) {
  return fmt::format("{}-byte region [{},{})", size, hex(begin), hex(begin + size));
}

// Where `address` lies against the heap block nearest it, as AddressSanitizer says it.
std::string heap_place(const Sanitizers::Sanitized& s, std::uint32_t address,
                       const Sanitizers::Block** block) {
  // The first block that starts past the address. The one before it is the only recorded block
  // that can hold the address, so these two are the only candidates.
  auto after                                                    = s.blocks.upper_bound(address);
  const std::pair<const std::uint32_t, Sanitizers::Block>* prev = nullptr;
  if (after != s.blocks.begin()) prev = &*std::prev(after);
  // A block of size 0 counts as one byte long, so that its own address is reported as inside it.
  if (prev && address < prev->first + std::max<std::uint32_t>(prev->second.size, 1)) {
    *block = &prev->second;
    return fmt::format("{} is located {} bytes inside of {}", hex(address), address - prev->first,
                       region(prev->first, prev->second.size));
  }
  // The distances to the two neighbours, with ~0u where there is none. The address is already
  // known to be at or past the end of `prev`, so the subtraction does not wrap; the first byte
  // past a block is at distance 0.
  const std::uint32_t right = prev ? address - (prev->first + prev->second.size) : ~0u;
  const std::uint32_t left  = after != s.blocks.end() ? after->first - address : ~0u;
  // On a tie the block on the left wins, so the access is told as running past an end rather than
  // before a start.
  if (prev && right <= left) {
    *block = &prev->second;
    return fmt::format("{} is located {} bytes to the right of {}", hex(address), right,
                       region(prev->first, prev->second.size));
  }
  if (after != s.blocks.end()) {
    *block = &after->second;
    return fmt::format("{} is located {} bytes to the left of {}", hex(address), left,
                       region(after->first, after->second.size));
  }
  return fmt::format("{} is located in the heap, in no block it gave", hex(address));
}

// The instrumented frame `address` lies in, from its description GCC keeps at the frame's start:
// "N offset size length name:line ..." for its N variables.
std::string stack_place(Simulator::Impl& impl, std::uint32_t address) {
  // Walks down from the address in 8-byte steps, over less than 4096 bytes and not below the
  // stack, until it meets the start of an instrumented frame.
  for (std::uint32_t at = address & ~7u; at + 4096 > address && at >= kStackBase; at -= 8) {
    std::uint32_t words[3];
    if (uc_mem_read(impl.uc, at, words, sizeof words) != UC_ERR_OK) break;
    // The magic number alone proves little, since a frame that has returned may leave it in
    // memory. The shadow must also mark this spot as the frame's left redzone.
    if (words[0] != kFrameMagic || shadow_byte(impl, at) != san::kStackLeft) continue;
    std::string text;
    try {
      text = impl.self->read_string(words[1], 1024);
    } catch (const ModuleError&) {
      // Without a readable description the plain sentence at the end is used, so a bad pointer in
      // the frame does not replace the report with another error.
      break;
    }
    std::string objects;
    std::istringstream in(text);
    std::size_t count = 0;
    in >> count;
    for (std::size_t k = 0; k < count && in; ++k) {
      std::uint32_t offset = 0, size = 0, length = 0;
      std::string name;
      in >> offset >> size >> length >> name;
      std::string line;
      // The line number follows the last colon, so a name that has colons of its own keeps them.
      if (auto colon = name.rfind(':'); colon != std::string::npos) {
        line = fmt::format(" (line {})", name.substr(colon + 1));
        name.resize(colon);
      }
      objects += fmt::format("{}[{}, {}) '{}'{}", objects.empty() ? "" : ", ", offset,
                             offset + size, name, line);
    }
    // The offset is measured from the frame's start, as the variables' ranges are, so the reader
    // can compare them directly.
    return fmt::format("{} is located in stack at offset {} in the frame of {}: {}", hex(address),
                       address - at, impl.where(words[2]), objects);
  }
  return fmt::format("{} is located in stack", hex(address));
}

// Where `address` lies, as AddressSanitizer says it: against the heap block nearest it (given in
// `block`), in its stack frame, or in or past a global; "" where none of them is.
std::string place_of(Simulator::Impl& impl, const Sanitizers::Sanitized& s, std::uint32_t address,
                     const Sanitizers::Block** block) {
  // Both heap bounds are 0 until the runtime has told of its heap, and then no address passes this
  // test.
  if (address >= s.heap_begin && address < s.heap_end) return heap_place(s, address, block);
  if (address >= kStackBase && address < kStackTop) return stack_place(impl, address);
  for (const auto& g : s.globals) {
    // `end` takes in the redzone, so an address just past a global is still put down to it. For a
    // 10-byte global at 0x2000, address 0x200c is 2 bytes to the right.
    if (address < g.begin || address >= g.end) continue;
    const bool inside = address < g.begin + g.size;
    return fmt::format(
        "{} is located {} bytes {} global variable '{}' defined in '{}' ({}) of size {}",
        hex(address), inside ? address - g.begin : address - (g.begin + g.size),
        inside ? "inside of" : "to the right of", g.name, g.file, hex(g.begin), g.size);
  }
  return "";
}

// The kind of bad access the shadow byte at `address` tells of.
const char* access_kind(std::uint8_t shadow) {
  // Values from 0 to 7 carry no cause and fall to the default. on_note() therefore looks at the
  // next granule before asking about a partly addressable one.
  switch (shadow) {
    case san::kHeapRedzone:
      return "heap-buffer-overflow";
    case san::kHeapFreed:
      return "heap-use-after-free";
    case san::kStackLeft:
      return "stack-buffer-underflow";
    case san::kStackMid:
    case san::kStackRight:
      return "stack-buffer-overflow";
    case san::kStackAfterReturn:
      return "stack-use-after-return";
    case san::kStackUseAfterScope:
      return "stack-use-after-scope";
    case san::kGlobalRedzone:
      return "global-buffer-overflow";
    default:
      return "unknown-crash";
  }
}

// --- UndefinedBehaviorSanitizer's data ---------------------------------------------------------

struct TypeDescriptor {
  std::uint16_t kind = 0xffff, info = 0;  // 0 integer, 1 floating point
  std::string name;                       // quoted: 'int'
  // For integers the low bit of `info` is the sign and the rest is log2 of the width: 11 is binary
  // 1011, so signed, and 1 << 5 = 32 bits. For floating point `info` is the width itself.
  unsigned int_width() const { return 1u << (info >> 1); }
  bool is_signed() const { return kind == 0 && (info & 1); }
};

// The record is two 16-bit words with the name's characters straight after them, not a pointer to
// the name.
TypeDescriptor read_type(Simulator::Impl& impl, std::uint32_t at) {
  TypeDescriptor t;
  t.kind = impl.self->read<std::uint16_t>(at);
  t.info = impl.self->read<std::uint16_t>(at + 2);
  t.name = impl.self->read_string(at + 4, 256);
  return t;
}

// A value as the handler was given it: inline when it fits a register, else by its address.
struct Value {
  bool negative           = false;
  // Set for integers only. A floating-point value leaves it 0, so a test for zero must look at the
  // type's kind as well.
  std::uint64_t magnitude = 0;
  std::string text;
};

Value read_value(Simulator::Impl& impl, const TypeDescriptor& type, std::uint32_t raw) {
  Value v;
  if (type.kind == 0) {
    const unsigned width = type.int_width();
    std::uint64_t bits   = raw;
    // A value wider than the 32-bit argument is passed by address, so `raw` is a pointer here.
    if (width > 32) bits = impl.self->read<std::uint64_t>(raw);
    // Drops the bits above the type's width, which an extended narrow value fills. Width 64 is
    // left out because shifting a 64-bit number by 64 is undefined.
    if (width < 64) bits &= (std::uint64_t{1} << width) - 1;
    // The top bit of the type's own width is the sign. A signed 8-bit value given as 0xffffffff is
    // masked to 0xff, and 256 - 255 = 1 gives "-1".
    if (type.is_signed() && width <= 64 && (bits >> (width - 1)) & 1) {
      v.negative  = true;
      v.magnitude = (width == 64 ? 0 : (std::uint64_t{1} << width)) - bits;
      // Two's complement negation in unsigned arithmetic, so that even the lowest 64-bit value has
      // a magnitude: 9223372036854775808.
      if (width == 64) v.magnitude = ~bits + 1;
      v.text = "-" + std::to_string(v.magnitude);
    } else {
      v.magnitude = bits;
      v.text      = std::to_string(bits);
    }
  } else if (type.kind == 1) {
    double d = 0;
    // A float's own bits are in `raw` and are copied over, not converted. A double, like anything
    // wider, is read from the address in `raw`.
    if (type.info <= 32) {
      float f;
      std::memcpy(&f, &raw, 4);
      d = f;
    } else if (type.info == 64) {
      d = impl.self->read<double>(raw);
    } else {
      // The ten bytes of an x87 extended value, which takes a host compiler whose long double has
      // that format. Narrowing to double is enough here because the result serves for the message
      // and its sign.
      std::uint8_t bytes[10];
      impl.self->read(raw, bytes, sizeof bytes);
      long double ld = 0;
      std::memcpy(&ld, bytes, sizeof bytes);
      d = static_cast<double>(ld);
    }
    v.negative = d < 0;
    v.text     = fmt::format("{:g}", d);
  } else {
    v.text = fmt::format("{}", raw);
  }
  return v;
}

// A source location is three 32-bit words: a pointer to the file name, the line and the column.
// These 12 bytes open the handlers' data, which is why their type pointers are read from data +
// 12. A column of 0 is left out of the text.
std::string source_place(Simulator::Impl& impl, std::uint32_t at) {
  const std::string file = impl.self->read_string(impl.self->read<std::uint32_t>(at), 1024);
  const auto line        = impl.self->read<std::uint32_t>(at + 4);
  const auto column      = impl.self->read<std::uint32_t>(at + 8);
  return column ? fmt::format("{}:{}:{}", file, line, column) : fmt::format("{}:{}", file, line);
}

constexpr std::uint32_t kTypeMismatch = 7;  // its place in kHandlers

// Whether `pointer` is misaligned for the type of type_mismatch's data at `data`.
bool misaligned(Simulator::Impl& impl, std::uint32_t data, std::uint32_t pointer) {
  // The byte holds log2 of the alignment. With 3 the mask is 7, so 0x1004 is misaligned and 0x1008
  // is not; 0 asks for no alignment.
  const auto log_alignment = impl.self->read<std::uint8_t>(data + 16);
  return log_alignment && (pointer & ((1u << log_alignment) - 1));
}

// "file:line:column: runtime error: ..." for handler `n` (sanitizer.h's kHandlers).
std::string undefined_behavior(Simulator::Impl& impl, std::uint32_t n, std::uint32_t data,
                               std::uint32_t a, std::uint32_t b) {
  // Indexed by the check byte of type_mismatch's data, so the order is fixed; "downcast of" stands
  // twice because two values share it.
  static constexpr const char* kChecks[] = {"load of",
                                            "store to",
                                            "reference binding to",
                                            "member access within",
                                            "member call on",
                                            "constructor call on",
                                            "downcast of",
                                            "downcast of",
                                            "upcast of",
                                            "cast to virtual base of",
                                            "_Nonnull binding to",
                                            "dynamic operation on"};
  // The location to report. The data starts with it, except for handler 15, which is passed it
  // separately.
  std::uint32_t place                    = data;
  std::string text;
  switch (n) {
    case 0:
    case 1:
    case 2: {
      const auto type = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      // The three overflow handlers differ in the operator alone, so `n` picks its sign from the
      // string: 0 is +, 1 is -, 2 is *.
      text = fmt::format("{} integer overflow: {} {} {} cannot be represented in type {}",
                         type.is_signed() ? "signed" : "unsigned", read_value(impl, type, a).text,
                         "+-*"[n], read_value(impl, type, b).text, type.name);
      break;
    }
    case 3: {
      const auto type = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      text            = fmt::format(
                     "negation of {} cannot be represented in type {}; cast to an unsigned type to negate "
                                "this value to itself",
                     read_value(impl, type, a).text, type.name);
      break;
    }
    case 4: {
      const auto type = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      const auto rhs  = read_value(impl, type, b);
      // The kind is tested too because a floating-point divisor has magnitude 0 whatever its
      // value. A non-zero integer divisor means the quotient does not fit, as with -2147483648 by
      // -1.
      text            = rhs.magnitude == 0 && type.kind == 0
                            ? "division by zero"
                            : fmt::format("division of {} by {} cannot be represented in type {}",
                                          read_value(impl, type, a).text, rhs.text, type.name);
      break;
    }
    case 5: {
      const auto lhs_type = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      const auto rhs_type = read_type(impl, impl.self->read<std::uint32_t>(data + 16));
      const auto lhs = read_value(impl, lhs_type, a), rhs = read_value(impl, rhs_type, b);
      // The sign comes first because the magnitude drops it: a shift by -1 has magnitude 1 and
      // would pass the width test below. What is left after the first three tests is a result that
      // does not fit.
      if (rhs.negative)
        text = fmt::format("shift exponent {} is negative", rhs.text);
      else if (rhs.magnitude >= lhs_type.int_width())
        text = fmt::format("shift exponent {} is too large for {}-bit type {}", rhs.text,
                           lhs_type.int_width(), lhs_type.name);
      else if (lhs.negative)
        text = fmt::format("left shift of negative value {}", lhs.text);
      else
        text = fmt::format("left shift of {} by {} places cannot be represented in type {}",
                           lhs.text, rhs.text, lhs_type.name);
      break;
    }
    case 6: {
      const auto array = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      const auto index = read_type(impl, impl.self->read<std::uint32_t>(data + 16));
      text = fmt::format("index {} out of bounds for type {}", read_value(impl, index, a).text,
                         array.name);
      break;
    }
    case 7: {
      const auto type           = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      const auto log_alignment  = impl.self->read<std::uint8_t>(data + 16);
      const auto check          = impl.self->read<std::uint8_t>(data + 17);
      // The check byte comes from the module, so a value past the table gets a general wording
      // instead of an index out of range.
      const char* what          = check < std::size(kChecks) ? kChecks[check] : "access of";
      const std::uint32_t align = 1u << log_alignment;
      // Null comes before alignment: 0 meets any alignment and would otherwise be told as an
      // address with insufficient space.
      if (a == 0)
        text = fmt::format("{} null pointer of type {}", what, type.name);
      else if (misaligned(impl, data, a))
        text = fmt::format("{} misaligned address {} for type {}, which requires {} byte alignment",
                           what, hex(a), type.name, align);
      else
        text = fmt::format("{} address {} with insufficient space for an object of type {}", what,
                           hex(a), type.name);
      break;
    }
    case 8:
      // `a` is the base and `b` the computed pointer. From a null base the two differ by the whole
      // offset, so `b` is itself the offset.
      text = a == 0 ? fmt::format("applying non-zero offset {} to null pointer", hex(b))
                    : fmt::format("pointer index expression with base {} overflowed to {}", hex(a),
                                  hex(b));
      break;
    case 9: {
      const auto from = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      const auto to   = read_type(impl, impl.self->read<std::uint32_t>(data + 16));
      text            = fmt::format("{} is outside the range of representable values of type {}",
                                    read_value(impl, from, a).text, to.name);
      break;
    }
    case 10: {
      const auto type = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      text            = fmt::format("load of value {}, which is not a valid value for type {}",
                                    read_value(impl, type, a).text, type.name);
      break;
    }
    case 11:
      text = "execution reached an unreachable program point";
      break;
    case 12:
      text = "execution reached the end of a value-returning function without returning a value";
      break;
    case 13: {
      const auto type = read_type(impl, impl.self->read<std::uint32_t>(data + 12));
      text = fmt::format("variable length array bound evaluates to non-positive value {}",
                         read_value(impl, type, a).text);
      break;
    }
    case 14:
      text = fmt::format("null pointer passed as argument {}, which is declared to never be null",
                         impl.self->read<std::uint32_t>(data + 24));
      break;
    case 15:
      // This handler is given the return statement's location as its own argument rather than at
      // the start of the data.
      place = a;
      text  = "null pointer returned from function declared to never return null";
      break;
    case 16:
      text = fmt::format("passing zero to {}(), which is not a valid argument",
                         impl.self->read<std::uint8_t>(data + 12) ? "clz" : "ctz");
      break;
    default:
      // The number is checked against the table's length first, since it comes from the module.
      text = fmt::format("__ubsan_handle_{}", n < san::kHandlerCount ? san::kHandlers[n] : "?");
      break;
  }
  return fmt::format("{}: runtime error: {}", source_place(impl, place), text);
}

}  // namespace

// Whether the bytes touch mapped shadow. The ranges are half open, so one that ends where a shadow
// begins does not touch it, and the end is 64-bit so that it cannot wrap.
bool Simulator::Impl::shadowed(std::uint32_t begin, std::uint32_t size) const {
  if (!sanitizers) return false;
  const std::uint64_t end = std::uint64_t{begin} + size;
  return std::any_of(sanitizers->shadows.begin(), sanitizers->shadows.end(),
                     [&](auto& s) { return s.first < end && begin < s.second; });
}

// Takes on a module just loaded: checks its note address, maps the shadow it needs and hooks the
// note. The entry is added last, so a step that throws leaves no entry for the module.
void Simulator::Impl::sanitize(Module& m) {
  if (!sanitizers) sanitizers.reset(new Sanitizers);
  Sanitizers& all        = *sanitizers;
  const std::string name = m.file().filename().string();
  if (!m.contains(m.sanitizer_note_, 1)) {
    throw ModuleError(fmt::format("{}: its sanitizer runtime's note {} lies outside the image",
                                  name, hex(m.sanitizer_note_)));
  }
  // The note's address is the key to a module's state, so two modules cannot share one.
  if (all.at_note(m.sanitizer_note_)) {
    throw ModuleError(fmt::format("{}: its sanitizer runtime is another module's", name));
  }
  Sanitizers::Sanitized s;
  s.base          = m.base();
  s.image_size    = m.image_size();
  s.kinds         = m.sanitizers();
  auto map_shadow = [&](std::uint32_t begin, std::uint32_t size) {
    for (const auto& other : modules) {
      // Half-open ranges overlap when each starts before the other ends. Looking first lets the
      // message name the module in the way and say how to load them.
      if (other->base() < begin + size && begin < other->base() + other->image_size()) {
        throw ModuleError(fmt::format(
            "{}: its shadow memory at {} would lie over {}, loaded there; load the sanitized "
            "module before the others",
            name, hex(begin), other->file().filename().string()));
      }
    }
    check(uc_mem_map(uc, begin, size, UC_PROT_READ | UC_PROT_WRITE), "map shadow memory");
    all.shadows.emplace_back(begin, begin + size);
  };
  if (m.sanitizers() & san::kAddress) {
    if (!all.low_shadow) {
      map_shadow(shadow_of(0), round_page(shadow_of(kStackTop) - shadow_of(0)));
      // Set as soon as the low shadow is mapped: if mapping the image's own shadow then throws, a
      // later module does not try to map the low one again.
      all.low_shadow = true;
    }
    s.shadow      = shadow_of(m.base());
    // An image needs an eighth of its size, and Unicorn maps whole pages: 0x5000 bytes need 0xa00
    // of shadow, which becomes 0x1000.
    s.shadow_size = round_page(m.image_size() / 8);
    map_shadow(s.shadow, s.shadow_size);
  }
  // The same address as begin and end makes the hook fire at the note's first instruction alone.
  check(uc_hook_add(uc, &s.hook, UC_HOOK_CODE, reinterpret_cast<void*>(hook_note), this,
                    m.sanitizer_note_, m.sanitizer_note_),
        "hook");
  hooks.push_back(s.hook);
  all.modules.emplace(m.sanitizer_note_, std::move(s));
}

// Undoes sanitize() for the module at `base`, and does nothing for one that was not sanitized. The
// recorded blocks go with it, so leaks() has to be asked before.
void Simulator::Impl::unsanitize(std::uint32_t base) {
  if (!sanitizers) return;
  for (auto it = sanitizers->modules.begin(); it != sanitizers->modules.end(); ++it) {
    auto& s = it->second;
    if (s.base != base) continue;
    uc_hook_del(uc, s.hook);
    // The handle means nothing after uc_hook_del, so it must leave the common list too.
    hooks.erase(std::remove(hooks.begin(), hooks.end(), s.hook), hooks.end());
    if (s.shadow_size) {
      uc_mem_unmap(uc, s.shadow, s.shadow_size);
      auto& shadows = sanitizers->shadows;
      shadows.erase(std::remove(shadows.begin(), shadows.end(),
                                std::pair{s.shadow, s.shadow + s.shadow_size}),
                    shadows.end());
    }
    sanitizers->modules.erase(it);
    // Erasing the entry ended the iterator's life, so the loop must not go round again.
    return;
  }
}

// A call stopped half way does not run the code that clears its frames' redzones. Left in the
// shadow, these marks would make later frames at the same addresses look bad.
void Simulator::Impl::clear_stack_shadow() {
  if (sanitizers && sanitizers->low_shadow) set_shadow(*this, kStackBase, kStackTop, 0);
}

void Simulator::Impl::cut_short(std::uint32_t fn) {
  if (!sanitizers) return;
  for (auto& [note, s] : sanitizers->modules) {
    // One unsigned comparison tests both ends: a function below the base wraps to a huge number. A
    // call that stopped early may have missed its frees, so the blocks left over prove no leak.
    if (fn - s.base < s.image_size) s.cut_short = true;
  }
}

// Gives nothing for a module that is not sanitized, was cut short or has no block left. Otherwise
// the result is the summary and, per allocating stack, a heading with its frames.
std::optional<std::pair<std::string, std::vector<std::string>>> Simulator::Impl::leaks(Module& m) {
  auto* s = sanitizers ? sanitizers->by_base(m.base()) : nullptr;
  if (!s || s->cut_short) return std::nullopt;
  struct Leak {
    std::uint32_t bytes = 0, blocks = 0;
    // Points into the module's block map, which stays unchanged while the report is made.
    const Stack* stack = nullptr;
  };
  // Blocks allocated through the same program counters are one leak: three 16-byte blocks from one
  // place give 48 bytes in 3 objects.
  std::map<std::vector<std::uint32_t>, Leak> by_stack;
  std::uint32_t bytes = 0, blocks = 0;
  for (const auto& [at, block] : s->blocks) {
    if (block.freed) continue;
    Leak& leak = by_stack[block.allocated.pcs];
    leak.bytes += block.size;
    ++leak.blocks;
    leak.stack = &block.allocated;
    bytes += block.size;
    ++blocks;
  }
  // Counts blocks, not bytes, so a leaked allocation of size 0 is still reported.
  if (blocks == 0) return std::nullopt;
  std::vector<Leak> sorted;
  for (const auto& [pcs, leak] : by_stack) sorted.push_back(leak);
  // Largest first. Leaks of equal size keep the map's order, so the same run gives the same text.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Leak& x, const Leak& y) { return x.bytes > y.bytes; });
  std::vector<std::string> lines;
  for (const Leak& leak : sorted) {
    lines.push_back(fmt::format(
        "Direct leak of {} byte(s) in {} object(s) allocated from:", leak.bytes, leak.blocks));
    for (auto& f : trace(*leak.stack, true).frames) lines.push_back("  " + f);
  }
  return std::pair{fmt::format("LeakSanitizer: detected memory leaks: {} byte(s) leaked in {} "
                               "allocation(s), still allocated after module_deinit and the "
                               "module's destructors",
                               bytes, blocks),
                   std::move(lines)};
}

// Handles one note from a module's runtime. Cases that only keep the books return from the switch;
// those with a finding break out of it, to the common end that records the report and stops the
// run.
void Simulator::Impl::on_note(std::uint32_t address) {
  Sanitizers::Sanitized* s = sanitizers ? sanitizers->at_note(address) : nullptr;
  if (!s) return;
  std::uint32_t args[4];  // past the return address
  // The hook fires before the function's first instruction, so ESP still points at the return
  // address and the arguments begin 4 bytes above it.
  self->read(reg(UC_X86_REG_ESP) + 4, args, sizeof args);
  const std::uint32_t what = args[0], a = args[1], b = args[2], c = args[3];
  const bool shadow = s->shadow_size != 0;
  std::string report;
  std::vector<std::string> after;  // lines after the backtrace
  auto stack_lines = [&](const char* title, const Stack& stack) {
    after.push_back(title);
    for (auto& f : trace(stack, true).frames) after.push_back("  " + f);
  };
  switch (what) {
    case san::kHeap:
      s->heap_begin = a;
      s->heap_end   = c;
      // The whole heap starts as redzone; allocations then open their own bytes, so an access to
      // the rest is a finding.
      if (shadow) set_shadow(*this, a, c, san::kHeapRedzone);
      return;
    case san::kAllocated: {
      auto& blocks = s->blocks;
      // The new block takes the memory from a - 8 to c, so older, freed blocks that started there
      // are forgotten. Kept, they could be named in a report about the new one.
      blocks.erase(blocks.lower_bound(a - 8), blocks.lower_bound(c));
      if (shadow) {
        // Redzone first, then the block's bytes; the other order would poison the block again.
        // With a = 0x1008, b = 13 and c = 0x1020, the granules from 0x1000 become redzone, 0, 5,
        // redzone.
        set_shadow(*this, a - 8, c, san::kHeapRedzone);
        unpoison(*this, a, b);
      }
      blocks[a] =
          Sanitizers::Block{.size = b, .freed = false, .allocated = unwind(), .freed_by = {}};
      return;
    }
    case san::kFreed: {
      auto it = s->blocks.find(a);
      // Looks for an exact start, so a pointer into the middle of a block is reported here as
      // well.
      if (it == s->blocks.end()) {
        report = fmt::format(
            "AddressSanitizer: attempting free on address which was not malloc()-ed: {}", hex(a));
        break;
      }
      auto& block = it->second;
      if (block.freed) {
        report = fmt::format("AddressSanitizer: attempting double-free on {}", hex(a));
        after.push_back(
            fmt::format("{} is located 0 bytes inside of {}", hex(a), region(a, block.size)));
        stack_lines("freed by thread T0 here:", block.freed_by);
        stack_lines("previously allocated by thread T0 here:", block.allocated);
        break;
      }
      block.freed    = true;
      block.freed_by = unwind();
      // Rounded up to whole granules, so the partly addressable last one is marked as freed too:
      // 13 bytes mark 16.
      if (shadow) set_shadow(*this, a, a + ((block.size + 7) & ~7u), san::kHeapFreed);
      return;
    }
    case san::kGlobals:
      for (std::uint32_t k = 0; k < b; ++k) {
        std::uint32_t g[5];  // begin, size, size with its redzone, name, file
        self->read(a + k * kGlobalSize, g, sizeof g);
        // The names start as "?" and stay so when their text cannot be read; the global's range is
        // still recorded.
        Sanitizers::Global global{g[0], g[1], g[0] + g[2], "?", "?"};
        try {
          global.name = self->read_string(g[3], 256);
          global.file = self->read_string(g[4], 1024);
        } catch (const ModuleError&) {
        }
        // A shadow byte covers 8 aligned bytes, so a global that starts elsewhere cannot be marked
        // exactly, and one whose full size is below its own size has no redzone to mark.
        if (shadow && (g[0] & 7) == 0 && g[2] >= g[1]) {
          // The redzone begins at the next granule: for 10 bytes in 64 the first two granules
          // become 0 and 2, and bytes 16 to 63 become redzone.
          const std::uint32_t whole = (g[1] + 7) & ~7u;
          unpoison(*this, g[0], g[1]);
          set_shadow(*this, g[0] + whole, g[0] + g[2], san::kGlobalRedzone);
        }
        s->globals.push_back(std::move(global));
      }
      return;
    case san::kAccess:
    case san::kRange: {
      // A range the C library is given: a finding only where the shadow says so, reported at
      // its first bad byte as an access of the whole range. An access GCC's code found bad is
      // reported at its address.
      if (what == san::kRange && (!shadow || b == 0)) return;
      // A size with its top bit set is taken as a negative number converted to unsigned:
      // 0xfffffffc is reported as -4. Tested before the shadow is scanned, which would otherwise
      // run over gigabytes.
      if (what == san::kRange && static_cast<std::int32_t>(b) < 0) {
        report = fmt::format("AddressSanitizer: negative-size-param: (size={})",
                             static_cast<std::int32_t>(b));
        break;
      }
      const auto poisoned = first_poisoned(*this, a, std::max<std::uint32_t>(b, 1));
      if (what == san::kRange && !poisoned) return;
      // The first byte of the access that is not addressable, and the shadow that tells why.
      const std::uint32_t bad = poisoned.value_or(a);
      std::uint8_t value      = poisoned ? shadow_byte(*this, bad) : 0;
      // A value from 1 to 7 says how much of the granule may be used, not why the rest may not.
      // The next granule tells: past a 13-byte heap block the value is 5 and the byte after it is
      // the redzone's.
      if (value > 0 && value < 8) value = shadow_byte(*this, (bad & ~7u) + 8);
      report = fmt::format("AddressSanitizer: {} on address {}: {} of size {}", access_kind(value),
                           hex(what == san::kRange ? bad : a), c ? "WRITE" : "READ", b);
      const Sanitizers::Block* block = nullptr;
      const std::string place        = place_of(*this, *s, bad, &block);
      // place_of() sets `block` for heap addresses near a recorded block, so other places add no
      // stacks. A freed block shows who freed it before who allocated it.
      if (block && block->freed) stack_lines("freed by thread T0 here:", block->freed_by);
      if (block)
        stack_lines(block->freed ? "previously allocated by thread T0 here:"
                                 : "allocated by thread T0 here:",
                    block->allocated);
      if (!place.empty()) report += "; " + place;
      break;
    }
    case san::kOverlap: {
      // A copy given a source and a destination that share bytes: its ranges, as it writes and
      // reads them. (UndefinedBehaviorSanitizer alone does not look.)
      if (!shadow) return;
      // The note has too few arguments for both ranges, so `b` points to them in the module's
      // memory, while `a` picks the copying function's name.
      std::uint32_t r[4];  // destination, its size, source, its size
      self->read(b, r, sizeof r);
      report = fmt::format(
          "AddressSanitizer: {}-param-overlap: memory ranges [{},{}) and [{},{}) overlap",
          a < std::size(san::kCopies) ? san::kCopies[a] : "copy", hex(r[0]), hex(r[0] + r[1]),
          hex(r[2]), hex(r[2] + r[3]));
      // Where each range starts.
      for (const std::uint32_t at : {r[0], r[2]}) {
        const Sanitizers::Block* block = nullptr;
        if (const std::string place = place_of(*this, *s, at, &block); !place.empty())
          report += "; " + place;
      }
      break;
    }
    default:
      // A code below the undefined-behaviour ones that no case above knows is ignored.
      if (what < san::kUndefinedBehavior) return;
      // An access past an object's known size: with AddressSanitizer too, its report (the
      // block, how far past it) follows at the access itself.
      if (what == san::kUndefinedBehavior + kTypeMismatch && (s->kinds & san::kAddress) && b != 0 &&
          !misaligned(*this, a, b))
        return;
      // The handler's number is the distance from the first such code. `a` is its data, and `b`
      // and `c` are the values it was given.
      report = undefined_behavior(*this, what - san::kUndefinedBehavior, a, b, c);
      break;
  }
  // The stack as it is at the note, followed by the lines about the block, so the place of the
  // error comes before its history.
  Trace t = trace(unwind(), true);
  t.frames.insert(t.frames.end(), after.begin(), after.end());
  finding      = std::move(t);
  fault        = report;
  fault_signal = kSignalAbrt;
  // Ends the run at the finding, so the module does not carry on with the bad access or value.
  uc_emu_stop(uc);
}

}  // namespace host
