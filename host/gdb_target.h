// The i386 target as gdb sees it: its registers with the x87 unit, in gdb's numbering, the
// target description, memory, and the list of loaded modules; with the protocol's hex helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impl.h"

namespace host {

// The number of registers gdb is told of: eax..gs, st0..st7, then the x87 control registers.
int gdb_register_count();
// gdb's number of st0.
inline constexpr int kGdbFirstSt = 16;
// The emulator's register that gdb's register `n` names now (st`k` follows the x87 stack top).
int gdb_register(Simulator::Impl& sim, int n);
std::vector<std::uint8_t> read_gdb_register(Simulator::Impl& sim, int n);
void write_gdb_register(Simulator::Impl& sim, int n, const std::vector<std::uint8_t>& bytes);
std::string target_xml();
// The loaded modules, each named by its .debug file where it has one, placed where its first
// section lies.
std::string libraries_xml(const Simulator::Impl& sim);
// gdb_program.cpp: the file gdb takes for the program, a PE image of the host's return
// addresses with DWARF that names them and ends every backtrace there.
std::vector<std::uint8_t> host_program_image();
// True when `address` lies in a loaded module's image.
bool inside_module(const Simulator::Impl& sim, std::uint32_t address);

std::string to_hex(const std::uint8_t* bytes, std::size_t size);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// "ADDR,LEN" in hex; anything after LEN is left in `rest`.
bool address_and_length(std::string_view text, std::uint32_t& address, std::uint32_t& length,
                        std::string_view* rest = nullptr);
// A part of an object that gdb reads in pieces (qXfer): "m" and more to come, or "l" and the last.
std::string xfer_part(const std::string& object, std::string_view offset_length);

}  // namespace host
