// Small text helpers that every part of the bench shares.
#include "core/text.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/bench.h"
#include "pe.h"

namespace bench {

// Reads, trims, splits and shortens text and finds the kit's documents, with no state shared
// between the functions. trim and split return views into the caller's text, which must outlive
// them; the others return strings of their own.
std::string read_text_file(const std::string& file, std::string_view what) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec))
    throw UsageError(fmt::format("{}: is a folder; expected {}", file, what));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(fmt::format("{}: cannot open; expected {}", file, what));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Text without a separator comes back as one piece, so empty text gives one empty piece, not an
  // empty list.
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string shown(std::string_view s) {
  // The cut comes before control bytes are escaped, so the result can be longer than 60 bytes.
  return host::one_line(s.substr(0, 60)) + (s.size() > 60 ? "..." : "");
}

std::string kit_doc(std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Two levels up from the program: /opt/kit/bin/gaugebench looks in
    // /opt/kit/share/GaugeKit/docs.
    const fs::path installed = exe.parent_path().parent_path() / "share/GaugeKit/docs" / name;
    if (fs::exists(installed, ec)) return installed.string();
  }
  const fs::path checkout(GAUGE_SOURCE_DIR);
  return (checkout / (name == "your-first-gauge.md" ? "docs" : "bench") / name).string();
}

}  // namespace bench
