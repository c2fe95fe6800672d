#include "platform/base/text.hpp"

#include <string>
#include <vector>

namespace korvane::text {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_unicode_ws(std::string_view text) {
    std::size_t begin = 0;
    char32_t cp;
    while (begin < text.size()) {
        const std::size_t n = decode_utf8(text, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = decode_utf8(text, start, cp);
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

// Components as a path reader sees them: "/" for the root, "." only in front, no empty ones.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        out.push_back("/");
        i = 1;
    }
    bool first = true;
    while (i <= p.size()) {
        const std::size_t end = std::min(p.find('/', i), p.size());
        const std::string_view part = p.substr(i, end - i);
        if (!part.empty() && !(part == "." && !(first && out.empty()))) out.push_back(part);
        first = false;
        i = end + 1;
    }
    return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace korvane::text
