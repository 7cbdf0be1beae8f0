// Small text helpers that every part of the bench shares: reading a text file, trimming,
// splitting, case, and the form in which a piece of user text appears in a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The whole file. Throws UsageError "FILE: is a folder; expected WHAT" or "FILE: cannot open;
// expected WHAT".
std::string read_text_file(const std::string& file, std::string_view what);

// Without leading and trailing white space (spaces, tabs, carriage returns, line feeds).
std::string_view trim(std::string_view s);
// In lower case (ASCII letters only).
std::string lower(std::string_view s);
// The pieces between each `sep`: "a,b," gives "a", "b", "".
std::vector<std::string_view> split(std::string_view s, char sep);
// User text as a message shows it: one line of at most 60 bytes ("..." after a longer one),
// control bytes as \xNN. Messages put it in quotes.
std::string shown(std::string_view s);

// Where the kit's document `name` is (your-first-gauge.md, BENCH.md, SCRIPTS.md): under the
// prefix this gaugebench is installed in (share/GaugeKit/docs), else in the checkout it was
// built from.
std::string kit_doc(std::string_view name);

}  // namespace bench
