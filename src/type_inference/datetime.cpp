#include "type_inference/datetime.hpp"

namespace korvane::type_inference {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    out = v;
    return true;
}

struct Parsed {
    Instant instant;
    std::size_t end = 0;
};

// Date and time up to the zone; `sep_ok` decides which separators between date and time count.
template <class SepOk>
std::optional<Parsed> parse_date_time(std::string_view s, SepOk sep_ok) {
    unsigned y, mo, d, h, mi, se;
    if (s.size() < 19) return std::nullopt;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d)) return std::nullopt;
    if (!sep_ok(s[10])) return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    if (!valid_civil(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
    Parsed p;
    std::size_t i = 19;
    std::uint32_t nanos = 0;
    unsigned nd = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (nd == 9) return std::nullopt;
            nanos = nanos * 10 + std::uint32_t(s[i] - '0');
            ++nd;
            ++i;
        }
        if (nd == 0) return std::nullopt;
        for (unsigned k = nd; k < 9; ++k) nanos *= 10;
    }
    p.instant.seconds = days_from_civil(y, mo, d) * 86400 + std::int64_t(h) * 3600 + mi * 60 + se;
    p.instant.nanos = nanos;
    p.instant.fraction_digits = nd;
    p.end = i;
    return p;
}

// Applies a zone at `s[i..]`; `compact` also allows ±HHMM and ±HH.
bool apply_zone(std::string_view s, std::size_t i, Instant& t, bool compact) {
    std::string_view z = s.substr(i);
    if (z == "Z" || z == "z") {
        t.has_offset = true;
        return true;
    }
    if (z.empty() || (z[0] != '+' && z[0] != '-')) return false;
    unsigned hh = 0, mm = 0;
    if (z.size() == 6 && z[3] == ':') {
        if (!digits(z, 1, 2, hh) || !digits(z, 4, 2, mm)) return false;
    } else if (compact && z.size() == 5) {
        if (!digits(z, 1, 2, hh) || !digits(z, 3, 2, mm)) return false;
    } else if (compact && z.size() == 3) {
        if (!digits(z, 1, 2, hh)) return false;
    } else {
        return false;
    }
    if (hh > 23 || mm > 59) return false;
    std::int64_t off = std::int64_t(hh) * 3600 + mm * 60;
    t.seconds += (z[0] == '+') ? -off : off;
    t.has_offset = true;
    return true;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_civil(std::int64_t y, unsigned m, unsigned d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned dim = kDays[m - 1];
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dim = 29;
    return d <= dim;
}

std::optional<std::int32_t> parse_iso_date(std::string_view s) {
    unsigned y, m, d;
    if (s.size() != 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
        !digits(s, 8, 2, d) || !valid_civil(y, m, d))
        return std::nullopt;
    return static_cast<std::int32_t>(days_from_civil(y, m, d));
}

std::optional<Instant> parse_timestamp(std::string_view s) {
    auto p = parse_date_time(s, [](char c) { return c == 'T' || c == ' '; });
    if (!p) return std::nullopt;
    if (p->end == s.size()) return p->instant;
    if (!apply_zone(s, p->end, p->instant, true)) return std::nullopt;
    return p->instant;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    auto p = parse_date_time(s, [](char c) { return c == 'T' || c == 't'; });
    if (!p || p->end == s.size()) return std::nullopt;
    if (!apply_zone(s, p->end, p->instant, false)) return std::nullopt;
    return p->instant;
}

}  // namespace korvane::type_inference
