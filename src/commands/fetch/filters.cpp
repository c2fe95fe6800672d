#include "commands/fetch/fetch.hpp"

namespace korvane::commands::fetch {
namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto cp = [&](std::size_t n) -> std::uint32_t {
        if (s.size() < n) return 0;
        std::uint32_t v = n == 2 ? (c & 0x1f) : (c & 0x0f);
        for (std::size_t i = 1; i < n; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
        return v;
    };
    if ((c >> 5) == 0x6) {
        auto v = cp(2);
        return v == 0x85 || v == 0xa0 ? 2 : 0;
    }
    if ((c >> 4) == 0xe) {
        auto v = cp(3);
        bool ws = v == 0x1680 || (v >= 0x2000 && v <= 0x200a) || v == 0x2028 || v == 0x2029 || v == 0x202f ||
                  v == 0x205f || v == 0x3000;
        return ws ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t space_before_end(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if ((static_cast<unsigned char>(tail[0]) & 0xc0) == 0x80) continue;
        return space_at(tail) == n ? n : 0;
    }
    return 0;
}

std::string trim(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
    return std::string(s);
}

}  // namespace

std::expected<FilterSpecs, std::string> parse_filters(const std::vector<std::string>& raw) {
    FilterSpecs specs;
    for (const std::string& spec : raw) {
        auto eq = spec.find('=');
        if (eq == std::string::npos) return std::unexpected(fmt::format("bad --filter '{}', expected format 'COL=v1,v2'", spec));
        std::string column = trim(std::string_view(spec).substr(0, eq));
        std::set<std::string> values;
        std::string_view rest = std::string_view(spec).substr(eq + 1);
        for (;;) {
            auto comma = rest.find(',');
            std::string v = trim(rest.substr(0, comma));
            if (!v.empty()) values.insert(std::move(v));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (column.empty() || values.empty())
            return std::unexpected(fmt::format("bad --filter '{}', column or values are empty", spec));
        specs[column].merge(values);
    }
    return specs;
}

}  // namespace korvane::commands::fetch
