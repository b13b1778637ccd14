#pragma once
// The check that a text is TOML 1.1 in its form (keys, values, strings, brackets, line ends)
// before the TOML parser is given it. The parser takes only what passes: it recurses once per
// nested table and has assertions and unreachable paths for some malformed input, so deep
// nesting and those forms are refused here, each with its place in the text. What the form
// allows but the parser cannot take is rewritten into its equal (see screen_toml).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::releases::detail {

// Levels of tables, arrays and inline tables a document may nest (a key of three parts under a
// table header of two is five levels deep).
inline constexpr std::size_t kMaxTomlDepth = 64;

// The text to parse, or the first fault of form ("{what} at line {} column {}"). The text is the
// same, except that a character other than ASCII that begins a line of a multi-line basic string
// after a line-ending backslash is written as its \u escape (the same string). Non-ASCII
// characters are taken only in strings and comments, as TOML 1.1 says.
std::expected<std::string, std::string> screen_toml(std::string_view text);

}  // namespace korvane::releases::detail
