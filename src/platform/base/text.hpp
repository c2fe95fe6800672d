#pragma once

#include <cstddef>
#include <string_view>

// Text helpers shared by every subsystem: UTF-8 checks and Unicode-aware trimming.
namespace korvane::text {

// Decodes one code point at `i`; returns its length, or 0 when the bytes there are not UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` without the Unicode White_Space characters at both ends; invalid UTF-8 is never trimmed into.
std::string_view trim_unicode_ws(std::string_view text);

// Blank: empty after trimming white space.
inline bool is_blank(std::string_view text) { return trim_unicode_ws(text).empty(); }

// Path equality component by component: repeated and trailing separators and inner "." components
// do not count, so "./a//b/" equals "./a/b"; a leading "." and a leading "/" do count.
bool same_path(std::string_view a, std::string_view b);

}  // namespace korvane::text
