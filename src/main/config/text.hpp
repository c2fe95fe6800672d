#pragma once

#include <string_view>

// Small text helpers of the configuration code.
namespace korvane::config {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without the Unicode White_Space characters at both ends; invalid UTF-8 is never trimmed into.
std::string_view trim_unicode_ws(std::string_view text);

// Blank: empty after trimming white space.
inline bool is_blank(std::string_view text) { return trim_unicode_ws(text).empty(); }

// Path equality component by component: repeated and trailing separators and inner "." components
// do not count, so "./a//b/" equals "./a/b"; a leading "." and a leading "/" do count.
bool same_path(std::string_view a, std::string_view b);

}  // namespace korvane::config
