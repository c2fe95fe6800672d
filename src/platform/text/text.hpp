// Text: the one UTF-8 check and decoder, Unicode White_Space trimming, path comparison and bounded
// file reading shared by every subsystem. Depends on platform/base and platform/env.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"

namespace korvane::platform::text {

// Decodes one code point at `i`; returns its length, or 0 when the bytes there are not UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Where a text stops being UTF-8: `valid_up_to` bytes are fine, then `error_len` bytes form an
// ill-formed sequence (0: the text ends inside a sequence that could still be completed).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
};
std::optional<Utf8Error> find_utf8_error(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD; valid text comes back unchanged.
std::string to_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` without the Unicode White_Space characters at both ends; invalid UTF-8 is never trimmed into.
std::string_view trim_unicode_ws(std::string_view text);

// Blank: empty after trimming white space.
inline bool is_blank(std::string_view text) { return trim_unicode_ws(text).empty(); }

// Path equality component by component: repeated and trailing separators and inner "." components
// do not count, so "./a//b/" equals "./a/b"; a leading "." and a leading "/" do count.
bool same_path(std::string_view a, std::string_view b);

// The whole content of a regular file, refused once it holds more than `max_bytes` bytes
// ("file is larger than N bytes"). OS failures carry the OS error as their cause.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              env::Env& os = env::system_env());

}  // namespace korvane::platform::text
