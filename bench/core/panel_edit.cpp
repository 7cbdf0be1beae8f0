// Writing a panel configuration back, line for line (panel_edit.h).
#include "core/panel_edit.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "core/bench.h"
#include "core/text.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// The file's lines, each with its line end ("\n", "\r\n", or none for a last line without one).
struct Line {
  std::string_view body, end;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    const auto nl        = text.find('\n');
    std::string_view row = text.substr(0, nl);
    std::string_view end = nl == std::string_view::npos ? "" : "\n";
    if (!end.empty() && !row.empty() && row.back() == '\r') {
      row.remove_suffix(1);
      end = "\r\n";
    }
    out.push_back({row, end});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Where a span of `within` starts in `line`.
std::size_t at(std::string_view line, std::string_view within) {
  return static_cast<std::size_t>(within.data() - line.data());
}

// The gauge line `line` (as the reader read it: `old`) with the numbers of `now` written in.
std::string rewrite_numbers(std::string_view line, const PanelGauge& old, const PanelGauge& now) {
  std::vector<std::string_view> f;  // MODULE!GAUGE, X, Y, then W and H when read as sizes
  for (std::string_view field : split(line_value(line), ',')) f.push_back(trim(field));
  const auto start      = [&](std::size_t k) { return at(line, f[k]); };
  const auto end        = [&](std::size_t k) { return at(line, f[k]) + f[k].size(); };
  const std::size_t had = (old.width ? 1 : 0) + (old.height ? 1 : 0);
  std::vector<int> sizes;
  if (now.width) sizes.push_back(*now.width);
  if (now.height) sizes.push_back(*now.height);

  // From the end of the line backwards, so that each span still stands where it was read.
  std::string out(line);
  if (sizes.size() == had) {
    for (std::size_t k = had; k-- > 0;)
      out.replace(start(3 + k), f[3 + k].size(), std::to_string(sizes[k]));
  } else {
    // The sizes afresh, each after the line's own comma (what stands between X and Y).
    const std::string_view comma = line.substr(end(1), start(2) - end(1));
    std::string text;
    for (int v : sizes) text.append(comma).append(std::to_string(v));
    out.replace(end(2), end(2 + had) - end(2), text);
  }
  out.replace(start(2), f[2].size(), std::to_string(now.y));
  out.replace(start(1), f[1].size(), std::to_string(now.x));
  return out;
}

}  // namespace

std::string next_gauge_key(const std::vector<PanelGauge>& lines) {
  int next = 0;
  for (const auto& g : lines) {
    const std::string key = lower(g.key);
    if (key.rfind("gauge", 0) == 0 && key.size() > 5)
      next = std::max(next, std::atoi(key.c_str() + 5) + 1);
  }
  return fmt::format("gauge{:02}", next);
}

std::string edited_panel_config(std::string_view text, std::string_view file_name, int window,
                                const std::vector<PanelGauge>& edited) {
  const PanelConfig config = parse_panel_config(text, file_name);
  const PanelWindow* w     = config.window(window);
  if (w == nullptr)
    throw UsageError(
        fmt::format("{}: no [Window{:02}] section; expected the window edited", file_name, window));
  const std::vector<Line> lines = lines_of(text);
  std::map<int, const PanelGauge*> old, now;  // by line number
  for (const auto& g : w->gauges) old[g.line] = &g;
  std::vector<const PanelGauge*> added;
  for (const auto& g : edited) {
    if (g.line == 0) {
      added.push_back(&g);
    } else if (!old.count(g.line)) {
      throw UsageError(
          fmt::format("{}:{}: not a gauge line of [Window{:02}]; expected one of its "
                      "gauges",
                      file_name, g.line, window));
    } else {
      now[g.line] = &g;
    }
  }
  // New lines go after the window's last gauge line, else its last line that is not blank.
  int after = w->line;
  if (!w->gauges.empty()) {
    after = w->gauges.back().line;
  } else {
    for (int n = w->line + 1; n <= static_cast<int>(lines.size()); ++n) {
      const std::string_view t = trim(lines[n - 1].body);
      if (!t.empty() && t.front() == '[') break;
      if (!t.empty()) after = n;
    }
  }
  // A comma in the style of the window's gauge lines.
  std::string comma = ", ";
  if (!w->gauges.empty()) {
    const std::string_view v = line_value(lines[w->gauges.back().line - 1].body);
    const auto c             = v.find(',');
    if (c != std::string_view::npos) {
      const auto next = v.find_first_not_of(" \t", c + 1);
      comma = std::string(v.substr(c, (next == std::string_view::npos ? v.size() : next) - c));
    }
  }

  std::string out;
  out.reserve(text.size() + 64 * added.size());
  for (int n = 1; n <= static_cast<int>(lines.size()); ++n) {
    const Line& l = lines[n - 1];
    const auto o  = old.find(n);
    const auto e  = now.find(n);
    if (o == old.end()) {
      out.append(l.body).append(l.end);
    } else if (e == now.end()) {
      // Removed, line end and all; a last line without one takes the one before it along, so
      // that the file still ends as it did.
      if (l.end.empty() && !out.empty() && out.back() == '\n') {
        out.pop_back();
        if (!out.empty() && out.back() == '\r') out.pop_back();
      }
    } else {
      const PanelGauge &a = *o->second, &b = *e->second;
      if (a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height) {
        out.append(l.body).append(l.end);
      } else {
        out.append(rewrite_numbers(l.body, a, b)).append(l.end);
      }
    }
    if (n == after && !added.empty()) {
      // The line before gives the line end; a last line without one gets one before the new.
      const std::string_view end = l.end.empty() ? (lines.size() > 1 ? lines[0].end : "\n") : l.end;
      if (l.end.empty() && !out.empty()) out.append(end);
      for (std::size_t k = 0; k < added.size(); ++k) {
        const PanelGauge& g = *added[k];
        out.append(g.key).append("=").append(gauge_value(g.module, g, std::nullopt, comma));
        if (k + 1 < added.size() || !l.end.empty()) out.append(end);
      }
    }
  }
  return out;
}

void save_edited_file(const fs::path& file, std::string_view loaded, std::string_view text) {
  const std::string now = read_text_file(file.string(), "the panel configuration being saved");
  if (now != loaded) {
    throw EditConflict(fmt::format(
        "{}: changed on disk since it was loaded; not saved, the edits are kept: reload to take "
        "the file as it is now (dropping the edits), or save them under another name",
        file.string()));
  }
  const auto write = [](const fs::path& to, std::string_view bytes) {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw Failure(fmt::format("{}: cannot write: {}", to.string(), std::strerror(errno)));
  };
  fs::path temp = file;
  temp += fmt::format(".saving-{}", ::getpid());
  write(temp, text);
  fs::path backup = file;
  backup += ".bak";
  try {
    write(backup, now);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw Failure(fmt::format("{}: cannot replace it: {}", file.string(), ec.message()));
  }
}

}  // namespace bench
