// The flame graph (flame_graph.h): the stacks merged into one tree, its frames drawn bottom up,
// siblings in name order, widths by instructions. A click on a frame widens it to the whole
// picture; a click on the bottom frame shows all again.
#include "measure/flame_graph.h"

#include <fmt/format.h>

#include <map>
#include <memory>

namespace bench {
namespace {

// Merges folded stacks into a tree of named frames, then walks the tree to write one SVG group per
// frame. The boxes leave here without visible labels: the embedded script fits the names in and
// handles zooming, working from the data-x, data-w and data-d attributes that draw writes. The
// script repeats the width 1200 and the side margin 10 as plain numbers, so they must change
// together with kWidth and kSide.
constexpr double kWidth = 1200, kSide = 10, kFrameHeight = 17, kTop = 40;

// A frame's total counts every stack passing through it, so it is at least the sum of its
// children's totals; the difference was run in the frame itself.
struct Frame {
  std::uint64_t total = 0;
  std::map<std::string, std::unique_ptr<Frame>> children;
};

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A warm colour that stays with a name from picture to picture.
std::string colour(const std::string& name) {
  // The FNV-1a hash, with unsigned arithmetic that wraps. The same name gives the same colour in
  // every run, with red 205 to 254, green 80 to 229 and blue 0 to 54.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return fmt::format("rgb({},{},{})", 205 + h % 50, 80 + (h >> 8) % 150, (h >> 16) % 55);
}

// A frame without children has depth 1.
int depth_of(const Frame& f) {
  int d = 0;
  for (const auto& [name, child] : f.children) d = std::max(d, depth_of(*child));
  return d + 1;
}

// Draws a frame and then its children from left edge x, one level higher. The caller must pass a
// nonzero `all`, since widths and percentages divide by it.
void draw(const std::string& name, const Frame& f, std::uint64_t all, double x, int depth,
          double bottom, std::string& out) {
  const double width =
      (kWidth - 2 * kSide) * static_cast<double>(f.total) / static_cast<double>(all);
  // Children are no wider than their parent, so the whole subtree can be dropped. The caller still
  // moves x past it, which keeps the siblings in place.
  if (width < 0.1) return;
  // SVG's y grows downwards, so a greater depth gives a smaller y.
  const double y          = bottom - (depth + 1) * kFrameHeight;
  const std::string label = escaped(name);
  // The script takes the name from the title by cutting at the last " (", so the title must keep
  // this form even for names that contain brackets.
  out += fmt::format(
      "<g class=\"f\" data-x=\"{:.2f}\" data-w=\"{:.2f}\" data-d=\"{}\"><title>{} ({} "
      "instructions, {:.2f}%)</title><rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" "
      "height=\"{}\" fill=\"{}\" rx=\"2\"/><text x=\"{:.2f}\" y=\"{:.1f}\"></text></g>\n",
      x, width, depth, label, f.total,
      100.0 * static_cast<double>(f.total) / static_cast<double>(all), x, y, width,
      kFrameHeight - 1, colour(name), x + 3, y + 12);
  for (const auto& [child_name, child] : f.children) {
    draw(child_name, *child, all, x, depth + 1, bottom, out);
    x += (kWidth - 2 * kSide) * static_cast<double>(child->total) / static_cast<double>(all);
  }
}

// Fits each frame's name into its box, and zooms on click.
constexpr const char* kScript = R"(
var frames = document.querySelectorAll("g.f"), full = 1200 - 2 * 10;
function fit(g, w) {
  var t = g.querySelector("text"), name = g.querySelector("title").textContent;
  name = name.substring(0, name.lastIndexOf(" ("));
  var chars = Math.floor((w - 6) / 7);
  t.textContent = chars < 3 ? "" : name.length <= chars ? name : name.substring(0, chars - 2) + "..";
}
function zoom(on) {
  var x0 = +on.dataset.x, w0 = +on.dataset.w, d0 = +on.dataset.d;
  frames.forEach(function (g) {
    var x = +g.dataset.x, w = +g.dataset.w, d = +g.dataset.d, r = g.querySelector("rect");
    var inside = x >= x0 - 0.01 && x + w <= x0 + w0 + 0.01, below = d < d0 && x <= x0 + 0.01 && x + w >= x0 + w0 - 0.01;
    g.style.display = inside || below ? "" : "none";
    g.style.opacity = below && d > 0 ? 0.6 : 1;
    var nx = below ? 10 : 10 + (x - x0) * full / w0, nw = below ? full : w * full / w0;
    r.setAttribute("x", nx); r.setAttribute("width", nw);
    g.querySelector("text").setAttribute("x", nx + 3);
    fit(g, nw);
  });
}
frames.forEach(function (g) { fit(g, +g.dataset.w); g.onclick = function () { zoom(g); }; });
)";

}  // namespace

std::string flame_graph_svg(const std::vector<std::pair<std::string, std::uint64_t>>& stacks,
                            const std::string& title) {
  Frame root;
  for (const auto& [stack, count] : stacks) {
    root.total += count;
    Frame* at = &root;
    // For "a;b" this takes "a" at 0, then "b" at 2, and stops at 4, past the length of 3. An empty
    // stack still makes one frame with an empty name.
    for (std::size_t from = 0; from <= stack.size();) {
      std::size_t end = stack.find(';', from);
      if (end == std::string::npos) end = stack.size();
      auto& child = at->children[stack.substr(from, end - from)];
      if (!child) child = std::make_unique<Frame>();
      child->total += count;
      at   = child.get();
      from = end + 1;
    }
  }
  // The root counts as a level: the single stack "a;b" gives depth 3 and a height of 40 + 3 * 17 +
  // 10 = 101.
  const int depth     = root.total ? depth_of(root) : 1;
  const double height = kTop + depth * kFrameHeight + kSide;
  std::string out     = fmt::format(
          "<?xml version=\"1.0\" standalone=\"no\"?>\n"
              "<svg version=\"1.1\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" "
              "xmlns=\"http://www.w3.org/2000/svg\">\n"
              "<style>text {{ font: 12px monospace; fill: #000; pointer-events: none; }} g.f {{ cursor: "
              "pointer; }} g.f:hover rect {{ stroke: #000; stroke-width: 0.5; }}</style>\n"
              "<rect width=\"100%\" height=\"100%\" fill=\"#f8f8f0\"/>\n"
              "<text x=\"{}\" y=\"24\" style=\"font-size: 16px; text-anchor: middle\">{}</text>\n",
          kWidth, height, kWidth, height, kWidth / 2, escaped(title));
  // With no instructions counted there is nothing to divide by, so only the title and background
  // are drawn.
  if (root.total) draw("all", root, root.total, kSide, 0, height - kSide, out);
  return out + "<script type=\"text/ecmascript\"><![CDATA[" + kScript + "]]></script>\n</svg>\n";
}

}  // namespace bench
