// Writing a panel configuration back after its gauges were moved, resized, added or removed:
// only the lines of the gauges edited change, and only their numbers; every other byte stays as
// the designer wrote it (comments, blank lines, other sections, key case, CRLF or LF, a missing
// final newline).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/panel_config.h"

namespace bench {

// The configuration `text` with window `window`'s gauge lines made `edited`, in that order:
//  - an entry whose `line` is one of the window's gauge lines is that line; when its X, Y, W or H
//    differ, those numbers are written in place, the key, the parameter text, the comment and
//    the spacing kept (a W or H added takes the line's own comma style);
//  - a gauge line of the window with no entry is removed, with its line end;
//  - an entry with `line` 0 is new: its `KEY=MODULE!GAUGE, X, Y...` line goes after the window's
//    last gauge line (or its last line), with that line's line end.
// The order of the lines kept is not changed. Throws UsageError for a window that is not there
// or an entry whose line is not one of the window's gauge lines.
std::string edited_panel_config(std::string_view text, std::string_view file_name, int window,
                                const std::vector<PanelGauge>& edited);

// The key `gaugeNN` one past the highest gauge key among `lines`, with at least two digits.
std::string next_gauge_key(const std::vector<PanelGauge>& lines);

// The file changed on disk since it was read: the save is refused, the file left as it is.
class EditConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `text` to `file` only while the file still holds `loaded` (else throws EditConflict,
// naming the file): a temporary file beside it, then a rename over it, the previous file kept as
// FILE.bak. Throws Failure for a file that cannot be written.
void save_edited_file(const std::filesystem::path& file, std::string_view loaded,
                      std::string_view text);

}  // namespace bench
