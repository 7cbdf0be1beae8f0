// The i386 target: registers, the target description, the module list, hex.
#include "gdb_target.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "symbols.h"

namespace host {
namespace {

// Presents the emulated CPU and its modules in the forms gdb's packets carry. One register table
// drives everything about registers: a row's position is gdb's number for it, used both in the
// description sent to gdb and in later reads and writes, so rows cannot be moved on one side
// alone. Register values pass as raw little-endian bytes and become hex text at the packet layer.
// Long XML replies are built whole and then cut into the pieces gdb asks for.
struct Register {
  const char* name;
  int bits;
  const char* type;
  int uc;  // the emulator's register; -1 for st0..st7, which follow the x87 stack top
};
constexpr Register kRegisters[] = {
    {"eax", 32, "int32", UC_X86_REG_EAX},
    {"ecx", 32, "int32", UC_X86_REG_ECX},
    {"edx", 32, "int32", UC_X86_REG_EDX},
    {"ebx", 32, "int32", UC_X86_REG_EBX},
    {"esp", 32, "data_ptr", UC_X86_REG_ESP},
    {"ebp", 32, "data_ptr", UC_X86_REG_EBP},
    {"esi", 32, "int32", UC_X86_REG_ESI},
    {"edi", 32, "int32", UC_X86_REG_EDI},
    {"eip", 32, "code_ptr", UC_X86_REG_EIP},
    {"eflags", 32, "int32", UC_X86_REG_EFLAGS},
    {"cs", 32, "int32", UC_X86_REG_CS},
    {"ss", 32, "int32", UC_X86_REG_SS},
    {"ds", 32, "int32", UC_X86_REG_DS},
    {"es", 32, "int32", UC_X86_REG_ES},
    {"fs", 32, "int32", UC_X86_REG_FS},
    {"gs", 32, "int32", UC_X86_REG_GS},
    {"st0", 80, "i387_ext", -1},
    {"st1", 80, "i387_ext", -1},
    {"st2", 80, "i387_ext", -1},
    {"st3", 80, "i387_ext", -1},
    {"st4", 80, "i387_ext", -1},
    {"st5", 80, "i387_ext", -1},
    {"st6", 80, "i387_ext", -1},
    {"st7", 80, "i387_ext", -1},
    {"fctrl", 32, "int", UC_X86_REG_FPCW},
    {"fstat", 32, "int", UC_X86_REG_FPSW},
    {"ftag", 32, "int", UC_X86_REG_FPTAG},
    {"fiseg", 32, "int", UC_X86_REG_FCS},
    {"fioff", 32, "int", UC_X86_REG_FIP},
    {"foseg", 32, "int", UC_X86_REG_FDS},
    {"fooff", 32, "int", UC_X86_REG_FDP},
    {"fop", 32, "int", UC_X86_REG_FOP},
};
// Eight general registers, eip, eflags and six segment registers come first, which puts st0 at 16.
// A row added before it breaks the build here instead of shifting the x87 mapping.
static_assert(std::string_view(kRegisters[kGdbFirstSt].name) == "st0");

std::string path_text(const std::filesystem::path& file) {
  std::error_code ec;
  // On failure the path is used as given, without an exception.
  const auto absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute).string();
}

}  // namespace

int gdb_register_count() { return static_cast<int>(std::size(kRegisters)); }

// `n` indexes the table unchecked, so callers keep it within 0 to gdb_register_count() - 1.
int gdb_register(Simulator::Impl& sim, int n) {
  if (kRegisters[n].uc >= 0) return kRegisters[n].uc;
  const std::uint32_t fpsw = sim.reg(UC_X86_REG_FPSW) & 0xffff;
  // Bits 11 to 13 of the status word hold the stack top; & 7 drops the higher bits and wraps the
  // sum. With top 6, st3 is (6 + 3) & 7 = 1, so FP0 + 1.
  return UC_X86_REG_FP0 +
         static_cast<int>(((fpsw >> 11) + static_cast<std::uint32_t>(n - kGdbFirstSt)) & 7);
}

std::vector<std::uint8_t> read_gdb_register(Simulator::Impl& sim, int n) {
  // Large enough for an 80-bit register; the zeros fill the upper bytes when the emulator writes
  // fewer than gdb's width.
  std::uint8_t raw[16] = {};
  uc_reg_read(sim.uc, gdb_register(sim, n), raw);
  return {raw, raw + kRegisters[n].bits / 8};
}

void write_gdb_register(Simulator::Impl& sim, int n, const std::vector<std::uint8_t>& bytes) {
  std::uint8_t raw[16] = {};
  // A short value is extended with zeros and a long one is cut to the buffer.
  std::memcpy(raw, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof raw));
  uc_reg_write(sim.uc, gdb_register(sim, n), raw);
}

std::string target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
      "<target><architecture>i386</architecture><osabi>none</osabi>"
      "<feature name=\"org.gnu.gdb.i386.core\">";
  // Counts rows from 0, which keeps regnum equal to the table index. The type also sets the group:
  // "int" rows join gdb's float group, "int32" rows do not.
  int number = 0;
  for (const Register& r : kRegisters) {
    xml +=
        fmt::format("<reg name=\"{}\" bitsize=\"{}\" type=\"{}\" regnum=\"{}\"{}/>", r.name, r.bits,
                    r.type, number++, r.type == std::string_view("int") ? " group=\"float\"" : "");
  }
  return xml + "</feature></target>";
}

// Bytes go out in memory order, so a register holding 0x12345678 reads "78563412".
std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t k = 0; k < size; ++k) out += fmt::format("{:02x}", bytes[k]);
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Two digits make a byte, so an odd length is refused. Empty text yields an empty vector, not
  // nullopt.
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < text.size(); k += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(text.substr(k, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

bool address_and_length(std::string_view text, std::uint32_t& address, std::uint32_t& length,
                        std::string_view* rest) {
  unsigned long a = 0, l = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, so success is 2.
  // "1000,4:ab" gives 0x1000, 4 and ":ab"; on failure the outputs are left alone.
  if (std::sscanf(std::string(text).c_str(), "%lx,%lx%n", &a, &l, &used) != 2) return false;
  address = static_cast<std::uint32_t>(a);
  length  = static_cast<std::uint32_t>(l);
  if (rest) *rest = text.substr(static_cast<std::size_t>(used));
  return true;
}

std::string libraries_xml(const Simulator::Impl& sim) {
  std::string xml = "<library-list>";
  for (const auto& m : sim.modules) {
    const Symbols* symbols = m->symbols();
    std::string name;
    // The path lands inside a double-quoted XML attribute, so characters that would break the
    // markup are escaped.
    for (char c : path_text(symbols ? symbols->file() : m->file())) {
      if (c == '&')
        name += "&amp;";
      else if (c == '<')
        name += "&lt;";
      else if (c == '"')
        name += "&quot;";
      else
        name += c;
    }
    // The segment address is that of the first section in memory, not the image base; without
    // symbols it is taken to be 0x1000 above the base.
    xml += fmt::format("<library name=\"{}\"><segment address=\"{:#x}\"/></library>", name,
                       m->base() + (symbols ? symbols->first_section_rva() : 0x1000));
  }
  return xml + "</library-list>";
}

std::string xfer_part(const std::string& object, std::string_view offset_length) {
  std::uint32_t offset = 0, length = 0;
  if (!address_and_length(offset_length, offset, length)) return "E01";
  // Also keeps substr() from throwing on an offset past the end.
  if (offset >= object.size()) return "l";
  const std::string part = object.substr(offset, length);
  // For a 10-byte object, offset 0 and length 4 give "m" and 4 bytes; offset 8 and length 4 give
  // "l" and the last 2.
  return (offset + part.size() < object.size() ? "m" : "l") + part;
}

bool inside_module(const Simulator::Impl& sim, std::uint32_t address) {
  for (const auto& m : sim.modules) {
    if (m->contains(address, 1)) return true;
  }
  return false;
}

}  // namespace host
