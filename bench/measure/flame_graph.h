// A flame graph of folded stacks: an SVG picture, each stack a tower of frames whose widths are
// the instructions run in them, with a tooltip per frame and click-to-zoom.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The SVG text for stacks as Simulator::folded_stacks gives them ("a;b;c", count).
std::string flame_graph_svg(const std::vector<std::pair<std::string, std::uint64_t>>& stacks,
                            const std::string& title);

}  // namespace bench
