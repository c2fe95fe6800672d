#include "services/browse/core/value_contract.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace korvane::browse {

namespace {

constexpr std::size_t kMaxRawNumeric = 128;
constexpr std::size_t kMaxCanonical = 256;
constexpr int kMaxExponent = 256;
constexpr std::size_t kMaxTimestampText = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Dates and times: each form must match the whole text.

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(long y, int m) {
    static constexpr std::array<int, 12> d = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[static_cast<std::size_t>(m - 1)];
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    bool lit(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void advance() { ++i_; }
    // min..max digits.
    std::optional<long> num(std::size_t min, std::size_t max) {
        std::size_t n = 0;
        long v = 0;
        while (n < max && i_ < s_.size() && is_digit(s_[i_])) {
            v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        if (n < min) return std::nullopt;
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

struct Day {
    long y = 0;
    int m = 0, d = 0;
};

// "%Y-%m-%d": a year with an optional sign, month and day of one or two digits.
std::optional<Day> parse_day(Cursor& c) {
    bool neg = false;
    if (c.peek() == '+' || c.peek() == '-') {
        neg = c.peek() == '-';
        c.advance();
    }
    auto y = c.num(1, 9);
    if (!y || !c.lit('-')) return std::nullopt;
    auto m = c.num(1, 2);
    if (!m || !c.lit('-')) return std::nullopt;
    auto d = c.num(1, 2);
    if (!d) return std::nullopt;
    Day day{neg ? -*y : *y, static_cast<int>(*m), static_cast<int>(*d)};
    if (day.m < 1 || day.m > 12 || day.d < 1 || day.d > days_in(day.y, day.m)) return std::nullopt;
    return day;
}

// "%H:%M:%S%.f".
bool parse_time(Cursor& c) {
    auto h = c.num(1, 2);
    if (!h || *h > 23 || !c.lit(':')) return false;
    auto mi = c.num(1, 2);
    if (!mi || *mi > 59 || !c.lit(':')) return false;
    auto s = c.num(1, 2);
    if (!s || *s > 60) return false;
    if (c.lit('.') && !c.num(1, std::numeric_limits<std::size_t>::max())) return false;
    return true;
}

bool naive_datetime(std::string_view s, char sep) {
    Cursor c(s);
    if (!parse_day(c) || !c.lit(sep) || !parse_time(c)) return false;
    return c.done();
}

bool rfc3339(std::string_view s) {
    Cursor c(s);
    auto y = c.num(4, 4);
    if (!y || !c.lit('-')) return false;
    auto m = c.num(2, 2);
    if (!m || !c.lit('-')) return false;
    auto d = c.num(2, 2);
    if (!d || *m < 1 || *m > 12 || *d < 1 || *d > days_in(*y, static_cast<int>(*m))) return false;
    if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return false;
    auto h = c.num(2, 2);
    if (!h || *h > 23 || !c.lit(':')) return false;
    auto mi = c.num(2, 2);
    if (!mi || *mi > 59 || !c.lit(':')) return false;
    auto sec = c.num(2, 2);
    if (!sec || *sec > 60) return false;
    if (c.lit('.') && !c.num(1, std::numeric_limits<std::size_t>::max())) return false;
    if (c.lit('Z') || c.lit('z')) return c.done();
    if (!(c.lit('+') || c.lit('-'))) return false;
    auto oh = c.num(2, 2);
    if (!oh || *oh > 23 || !c.lit(':')) return false;
    auto om = c.num(2, 2);
    if (!om || *om > 59) return false;
    return c.done();
}

bool any_datetime(std::string_view s) { return rfc3339(s) || naive_datetime(s, 'T') || naive_datetime(s, ' '); }

std::optional<Day> iso_day(std::string_view s) {
    Cursor c(s);
    auto d = parse_day(c);
    if (!d || !c.done()) return std::nullopt;
    return d;
}

// ---------------------------------------------------------------------------------------------
// Numbers

bool at_boundary(std::string_view dtype, std::string_view name) {
    if (!dtype.starts_with(name)) return false;
    std::string_view rest = dtype.substr(name.size());
    return rest.empty() || rest.front() == ',' || rest.front() == ')' || rest.front() == ' ' || rest.front() == '}';
}

template <class I>
std::optional<I> read_integer(std::string_view s) {
    I v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<unsigned __int128> read_u128(std::string_view s) {
    if (s.empty() || !all_digits(s)) return std::nullopt;
    unsigned __int128 v = 0;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (char c : s) {
        auto d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A canonical literal read as a float: finite and in range, or none. A magnitude too small for the
// type reads as zero.
template <class F>
std::optional<F> read_float(std::string_view canonical) {
    F v{};
    auto [p, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), v);
    if (p != canonical.data() + canonical.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        std::string_view mag = canonical.starts_with('-') ? canonical.substr(1) : canonical;
        if (mag.starts_with("0.")) return F(0);
        return std::nullopt;
    }
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string strip_leading_zeros(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == '0') ++i;
    return std::string(s.substr(i));
}

bool complete_scalar_numeric_dtype(std::string_view d) {
    static constexpr std::array<std::string_view, 11> names = {"Int8",   "Int16",  "Int32",   "Int64",   "UInt8",  "UInt16",
                                                              "UInt32", "UInt64", "Float16", "Float32", "Float64"};
    for (auto n : names)
        if (d == n) return true;
    if (!d.starts_with("Decimal") || !d.ends_with(")")) return false;
    int closes = 0;
    for (char c : d) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '(' || c == ')' || c == ',' ||
                        c == ' ' || c == '-';
        if (!ok) return false;
        if (c == ')') ++closes;
    }
    return closes == 1;
}

std::string quote_sql_text(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string arrow_cast(std::string_view value, std::string_view dtype) {
    return "arrow_cast(" + quote_sql_text(value) + ", " + quote_sql_text(dtype) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<NumericTarget> NumericTarget::parse(std::string_view dtype) {
    struct Named {
        std::string_view name;
        Kind kind;
        std::uint8_t bits;
    };
    static constexpr std::array<Named, 11> fixed = {{
        {"Int8", Kind::signed_int, 8},       {"Int16", Kind::signed_int, 16},     {"Int32", Kind::signed_int, 32},
        {"Int64", Kind::signed_int, 64},     {"UInt8", Kind::unsigned_int, 8},    {"UInt16", Kind::unsigned_int, 16},
        {"UInt32", Kind::unsigned_int, 32},  {"UInt64", Kind::unsigned_int, 64},  {"Float16", Kind::floating, 16},
        {"Float32", Kind::floating, 32},     {"Float64", Kind::floating, 64},
    }};
    for (const auto& n : fixed)
        if (at_boundary(dtype, n.name)) return NumericTarget{n.kind, n.bits, 0, 0};
    struct Family {
        std::string_view name;
        unsigned max_precision;
    };
    static constexpr std::array<Family, 4> families = {{{"Decimal32", 9}, {"Decimal64", 18}, {"Decimal128", 38}, {"Decimal256", 76}}};
    for (const auto& f : families) {
        const std::string open = std::string(f.name) + "(";
        if (!dtype.starts_with(open)) continue;
        std::string_view rest = dtype.substr(open.size());
        auto close = rest.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ',' && after.front() != ')' && after.front() != ' ' && after.front() != '}')
            return std::nullopt;
        std::string_view inner = rest.substr(0, close);
        auto comma = inner.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        auto p = read_integer<std::uint8_t>(trim(inner.substr(0, comma)));
        auto s = read_integer<std::int8_t>(trim(inner.substr(comma + 1)));
        if (!p || !s || *p == 0 || *p > f.max_precision || *s > static_cast<int>(*p)) return std::nullopt;
        return NumericTarget{Kind::decimal, 0, *p, *s};
    }
    return std::nullopt;
}

bool NumericTarget::accepts(std::string_view canonical) const {
    switch (kind) {
        case Kind::signed_int: {
            if (canonical.find('.') != std::string_view::npos) return false;
            const bool neg = canonical.starts_with('-');
            auto mag = read_u128(neg ? canonical.substr(1) : canonical);
            if (!mag) return false;
            const unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
            return neg ? *mag <= limit : *mag < limit;
        }
        case Kind::unsigned_int: {
            if (canonical.find('.') != std::string_view::npos || canonical.starts_with('-')) return false;
            auto v = read_u128(canonical);
            if (!v) return false;
            return *v <= ((static_cast<unsigned __int128>(1) << bits) - 1);
        }
        case Kind::floating:
            if (bits == 64) return read_float<double>(canonical).has_value();
            if (auto v = read_float<float>(canonical)) return bits == 32 || std::fabs(*v) <= 65504.0f;
            return false;
        case Kind::decimal:
            return decimal_value_fits(canonical, precision, scale);
    }
    return false;
}

bool decimal_value_fits(std::string_view canonical, std::uint8_t precision, std::int8_t scale) {
    std::string_view s = canonical.starts_with('-') ? canonical.substr(1) : canonical;
    auto dot = s.find('.');
    std::string_view int_digits = s.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (int_digits.find_first_not_of('0') == std::string_view::npos && frac.find_first_not_of('0') == std::string_view::npos)
        return true;
    if (scale >= 0) {
        if (frac.size() > static_cast<std::size_t>(scale)) return false;
        std::string joined = std::string(int_digits) + std::string(frac) + std::string(static_cast<std::size_t>(scale) - frac.size(), '0');
        return strip_leading_zeros(joined).size() <= precision;
    }
    const auto n = static_cast<std::size_t>(-static_cast<int>(scale));
    if (!frac.empty() || int_digits.size() < n) return false;
    if (int_digits.substr(int_digits.size() - n).find_first_not_of('0') != std::string_view::npos) return false;
    return strip_leading_zeros(int_digits.substr(0, int_digits.size() - n)).size() <= precision;
}

std::optional<std::string> canonical_numeric_literal(std::string_view raw) {
    std::string_view t = trim(raw);
    if (t.empty() || t.size() > kMaxRawNumeric) return std::nullopt;
    bool negative = false;
    if (t.front() == '-' || t.front() == '+') {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::string_view mantissa = t;
    long exponent = 0;
    auto e = t.find_first_of("eE");
    if (e != std::string_view::npos) {
        mantissa = t.substr(0, e);
        std::string_view ex = t.substr(e + 1);
        if (ex.find_first_of("eE") != std::string_view::npos) return std::nullopt;
        if (ex.empty()) return std::nullopt;
        bool ex_neg = false;
        if (ex.front() == '+' || ex.front() == '-') {
            ex_neg = ex.front() == '-';
            ex.remove_prefix(1);
        }
        if (ex.empty() || !all_digits(ex)) return std::nullopt;
        auto v = read_integer<std::int32_t>(ex);
        if (!v) return std::nullopt;
        if (*v > kMaxExponent) return std::nullopt;
        exponent = ex_neg ? -*v : *v;
    }
    auto dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    if (frac_part.find('.') != std::string_view::npos) return std::nullopt;
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    if (!all_digits(int_part) || !all_digits(frac_part)) return std::nullopt;
    const std::string digits = std::string(int_part) + std::string(frac_part);
    if (digits.find_first_not_of('0') == std::string::npos) return std::string("0");
    const long point = static_cast<long>(int_part.size()) + exponent;
    const long nd = static_cast<long>(digits.size());
    std::string out;
    if (point <= 0) {
        if (2 + (-point) + nd > static_cast<long>(kMaxCanonical)) return std::nullopt;
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= nd) {
        if (point > static_cast<long>(kMaxCanonical)) return std::nullopt;
        out = digits + std::string(static_cast<std::size_t>(point - nd), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    // Normalise: no leading zeros in the integer part, no trailing zeros in the fraction.
    auto p = out.find('.');
    std::string ip = out.substr(0, p);
    std::string fp = p == std::string::npos ? std::string() : out.substr(p + 1);
    ip = strip_leading_zeros(ip);
    if (ip.empty()) ip = "0";
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    out = fp.empty() ? ip : ip + "." + fp;
    if (negative) out.insert(out.begin(), '-');
    if (out.size() > kMaxCanonical) return std::nullopt;
    return out;
}

std::string effective_dtype(std::string_view dtype) {
    std::string_view t = trim(dtype);
    if (!t.starts_with("List(") && !t.starts_with("LargeList(")) return std::string(t);
    if (auto f = t.find("Field { "); f != std::string_view::npos) {
        std::string_view after = t.substr(f + 8);
        std::string_view tail;
        if (after.starts_with("data_type: ")) {
            tail = after.substr(11);
        } else if (auto q = after.find("\", data_type: "); q != std::string_view::npos) {
            tail = after.substr(q + 14);
        } else {
            return std::string(t);
        }
        auto n = tail.rfind(", nullable:");
        if (n == std::string_view::npos) return std::string(t);
        return std::string(trim(tail.substr(0, n)));
    }
    std::string_view inner = t.substr(t.starts_with("List(") ? 5 : 10);
    if (!inner.ends_with(")")) return std::string(t);
    inner.remove_suffix(1);
    return std::string(trim(inner));
}

bool timestamp_target(std::string_view d) {
    if (!d.starts_with("Timestamp(") || !d.ends_with(")")) return false;
    std::string_view inner = d.substr(10, d.size() - 11);
    auto sep = inner.find(", ");
    if (sep == std::string_view::npos) return false;
    std::string_view unit = inner.substr(0, sep);
    std::string_view zone = inner.substr(sep + 2);
    if (unit != "Second" && unit != "Millisecond" && unit != "Microsecond" && unit != "Nanosecond") return false;
    if (zone == "None") return true;
    if (!zone.starts_with("Some(\"") || !zone.ends_with("\")")) return false;
    std::string_view name = zone.substr(6, zone.size() < 8 ? 0 : zone.size() - 8);
    if (zone.size() < 8 || name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' || c == '+' || c == '/' ||
                        c == ':' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool timestamp_value_valid(std::string_view raw) {
    std::string_view t = trim(raw);
    if (t.empty() || t.size() > kMaxTimestampText) return false;
    return any_datetime(t);
}

bool exact_date_value_valid(std::string_view raw) {
    std::string_view t = trim(raw);
    return iso_day(t).has_value() || any_datetime(t);
}

bool exact_raw_value_compatible(std::string_view raw, std::string_view dtype) {
    const std::string d = effective_dtype(dtype);
    if (d.starts_with("Timestamp(")) return timestamp_target(d) && timestamp_value_valid(raw);
    if (d.starts_with("Date")) return exact_date_value_valid(raw);
    if (d.starts_with("Boolean")) {
        std::string v(trim(raw));
        for (char& c : v)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return v == "true" || v == "false";
    }
    if (auto target = NumericTarget::parse(d)) {
        auto lit = canonical_numeric_literal(raw);
        return lit && target->accepts(*lit);
    }
    if (d.starts_with("Int") || d.starts_with("UInt") || d.starts_with("Float") || d.starts_with("Decimal")) return false;
    return true;
}

bool exact_set_value_compatible(const json::Value& value, std::string_view dtype) {
    if (value.is_null()) return true;
    std::string raw;
    if (value.is_string()) raw = value.get_ref<const std::string&>();
    else if (value.is_boolean()) raw = value.get<bool>() ? "true" : "false";
    else if (value.is_number_unsigned()) raw = std::to_string(value.get<std::uint64_t>());
    else if (value.is_number_integer()) raw = std::to_string(value.get<std::int64_t>());
    else if (value.is_number_float()) raw = json::format_f64(value.get<double>());
    else return false;
    return exact_raw_value_compatible(raw, dtype);
}

std::optional<std::string> scalar_sql_literal(std::string_view raw, std::string_view dtype) {
    if (dtype == "Utf8" || dtype == "LargeUtf8" || dtype == "Utf8View") return quote_sql_text(raw);
    if (dtype == "Boolean") {
        if (raw == "true") return std::string("TRUE");
        if (raw == "false") return std::string("FALSE");
        return std::nullopt;
    }
    if (dtype == "Date32" || dtype == "Date64") {
        auto d = iso_day(raw);
        if (!d) return std::nullopt;
        std::string back = d->y < 0 ? fmt::format("-{:04}-{:02}-{:02}", -d->y, d->m, d->d) : fmt::format("{:04}-{:02}-{:02}", d->y, d->m, d->d);
        if (back != raw) return std::nullopt;
        return arrow_cast(raw, dtype);
    }
    auto target = NumericTarget::parse(dtype);
    if (!target || !complete_scalar_numeric_dtype(dtype)) return std::nullopt;
    auto lit = canonical_numeric_literal(raw);
    if (!lit || !target->accepts(*lit)) return std::nullopt;
    return arrow_cast(*lit, dtype);
}

}  // namespace korvane::browse
