#include "type_inference/value_type.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "type_inference/datetime.hpp"

namespace korvane::type_inference {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// An optional sign and ASCII digits within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (!all_digits(body)) return std::nullopt;
    std::int64_t v = 0;
    const char* first = s.data();
    if (s[0] == '+') ++first;
    auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// An unsigned decimal number with an optional leading "+".
std::optional<unsigned> parse_part(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    unsigned v = 0;
    for (char c : s) v = v * 10 + unsigned(c - '0');
    return v;
}

// Sign, digits with an optional point, optional exponent; at least one mantissa digit.
bool is_decimal_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mant = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mant;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mant;
    }
    if (mant == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++ed;
        if (ed == 0) return false;
    }
    return i == s.size();
}

std::size_t count_char(std::string_view s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

std::optional<InferredType> slash_date(std::string_view v) {
    if (count_char(v, '/') != 2) return std::nullopt;
    auto a_end = v.find('/');
    auto b_end = v.find('/', a_end + 1);
    std::string_view a = v.substr(0, a_end), b = v.substr(a_end + 1, b_end - a_end - 1), c = v.substr(b_end + 1);
    if (a.size() != 2 || b.size() != 2 || c.size() != 4) return std::nullopt;
    auto x = parse_part(a), y = parse_part(b), z = parse_part(c);
    if (!x || !y || !z) return std::nullopt;
    if (*x <= 12 && *y <= 31) return InferredType::date(DateFormat::MonthDayYear);
    if (*x <= 31 && *y <= 12) return InferredType::date(DateFormat::DayMonthYear);
    return std::nullopt;
}

std::optional<InferredType> dotted_date(std::string_view v) {
    if (count_char(v, '.') != 2) return std::nullopt;
    auto a_end = v.find('.');
    auto b_end = v.find('.', a_end + 1);
    if (a_end != 2 || b_end - a_end - 1 != 2 || v.size() - b_end - 1 != 4) return std::nullopt;
    return InferredType::date(DateFormat::DayMonthYearDotted);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view date_format_label(DateFormat f) {
    switch (f) {
        case DateFormat::Iso8601: return "ISO-8601";
        case DateFormat::Rfc3339: return "RFC-3339";
        case DateFormat::MonthDayYear: return "MM/DD/YYYY";
        case DateFormat::DayMonthYear: return "DD/MM/YYYY";
        case DateFormat::DayMonthYearDotted: return "DD.MM.YYYY";
        case DateFormat::DateTimeSpace: return "YYYY-MM-DD HH:MM:SS";
        case DateFormat::UnixSeconds: return "Unix seconds";
        case DateFormat::UnixMillis: return "Unix milliseconds";
    }
    return "";
}

InferredType InferredType::mixed(InferredType dominant, std::uint64_t violations) {
    InferredType t(Kind::Mixed);
    t.dominant_ = std::make_unique<InferredType>(std::move(dominant));
    t.violations_ = violations;
    return t;
}

InferredType::InferredType(const InferredType& o)
    : kind_(o.kind_),
      format_(o.format_),
      dominant_(o.dominant_ ? std::make_unique<InferredType>(*o.dominant_) : nullptr),
      violations_(o.violations_) {}

InferredType& InferredType::operator=(const InferredType& o) {
    if (this != &o) {
        kind_ = o.kind_;
        format_ = o.format_;
        dominant_ = o.dominant_ ? std::make_unique<InferredType>(*o.dominant_) : nullptr;
        violations_ = o.violations_;
    }
    return *this;
}

bool InferredType::operator==(const InferredType& o) const {
    if (kind_ != o.kind_) return false;
    if (kind_ == Kind::Date || kind_ == Kind::Timestamp) return format_ == o.format_;
    if (kind_ == Kind::Mixed) return *dominant_ == *o.dominant_ && violations_ == o.violations_;
    return true;
}

std::string InferredType::display() const {
    switch (kind_) {
        case Kind::Int: return "Int64";
        case Kind::Float: return "Float64";
        case Kind::Bool: return "Boolean";
        case Kind::Date: return fmt::format("Date32 ({})", date_format_label(*format_));
        case Kind::Timestamp: return fmt::format("Timestamp ({})", date_format_label(*format_));
        case Kind::Text: return "Utf8";
        case Kind::Mixed: return fmt::format("MIXED ({} + {} violations)", dominant_->display(), violations_);
        case Kind::Null: return "Null (all empty)";
    }
    return "";
}

InferredType infer_value_type(std::string_view raw) {
    std::string_view v = platform::text::trim_unicode_ws(raw);
    if (v.empty()) return InferredType::null();
    if (v.size() == 10) {
        bool iso = v[4] == '-' && v[7] == '-';
        for (std::size_t i = 0; iso && i < 10; ++i)
            if (i != 4 && i != 7 && !is_digit(v[i])) iso = false;
        if (iso) return InferredType::date(DateFormat::Iso8601);
        if (auto d = slash_date(v)) return *d;
        if (auto d = dotted_date(v)) return *d;
    }
    if (v.size() >= 19) {
        if (v.find('T') != std::string_view::npos && is_digit(v[0]) && is_digit(v[1]) && is_digit(v[2]) &&
            is_digit(v[3]) && parse_rfc3339(v))
            return InferredType::timestamp(DateFormat::Rfc3339);
        if (v[4] == '-' && v[10] == ' ' && v[13] == ':') return InferredType::timestamp(DateFormat::DateTimeSpace);
    }
    auto as_int = parse_i64(v);
    if (as_int) {
        if (*as_int >= 1'000'000'000 && *as_int <= 2'100'000'000) return InferredType::date(DateFormat::UnixSeconds);
        if (*as_int >= 1'000'000'000'000 && *as_int <= 2'100'000'000'000)
            return InferredType::date(DateFormat::UnixMillis);
    }
    std::string lower = ascii_lower(v);
    bool ascii = true;
    for (unsigned char c : v) ascii = ascii && c < 0x80;
    if (ascii && (lower == "true" || lower == "false" || lower == "yes" || lower == "no" || lower == "t" ||
                  lower == "f" || lower == "y" || lower == "n"))
        return InferredType::boolean();
    if (as_int) return InferredType::integer();
    if (v.find_first_of(".eE") != std::string_view::npos && is_decimal_float(v)) return InferredType::floating();
    return InferredType::text();
}

std::optional<InferredType> merge_types(const InferredType& a, const InferredType& b) {
    using K = InferredType::Kind;
    if ((a.kind() == K::Int && b.kind() == K::Float) || (a.kind() == K::Float && b.kind() == K::Int))
        return InferredType::floating();
    return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> strip_group_separators(std::string_view text, char sep) {
    std::string digits;
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(sep, start);
        std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!all_digits(part)) return std::nullopt;
        if (parts == 0 ? part.size() > 3 : part.size() != 3) return std::nullopt;
        digits += part;
        ++parts;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts < 2) return std::nullopt;
    return std::make_pair(std::move(digits), parts);
}

LocaleReading read_locale_number(std::string_view raw, NumberLocale locale) {
    LocaleReading r;
    std::string_view t = platform::text::trim_unicode_ws(raw);
    if (t.empty()) {
        r.shape = LocaleReading::Shape::Absent;
        return r;
    }
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return r;
    std::string sign = negative ? "-" : "";
    if (all_digits(t)) {
        r.shape = LocaleReading::Shape::Plain;
        r.normalized = sign + std::string(t);
        return r;
    }
    if (auto dot = t.find('.'); dot != std::string_view::npos && count_char(t, '.') == 1 && dot > 0 &&
                                all_digits(t.substr(0, dot)) && all_digits(t.substr(dot + 1))) {
        r.shape = LocaleReading::Shape::Plain;
        r.has_fraction = true;
        r.normalized = sign + std::string(t);
        return r;
    }
    std::string value(t);
    char group = ' ';
    char decimal = '.';
    if (locale == NumberLocale::SpaceGrouped) {
        std::string replaced;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (static_cast<unsigned char>(value[i]) == 0xC2 && i + 1 < value.size() &&
                static_cast<unsigned char>(value[i + 1]) == 0xA0) {
                replaced += ' ';
                ++i;
            } else {
                replaced += value[i];
            }
        }
        value = std::move(replaced);
        if (value.find(' ') == std::string::npos) return r;
        bool has_dot = value.find('.') != std::string::npos, has_comma = value.find(',') != std::string::npos;
        if (has_dot && has_comma) return r;
        decimal = has_comma ? ',' : '.';
    } else if (locale == NumberLocale::CommaGrouped) {
        group = ',';
        decimal = '.';
    } else {
        group = '.';
        decimal = ',';
    }
    std::string_view v = value;
    std::string_view whole = v, fraction;
    bool has_sep = false;
    if (auto p = v.find(decimal); p != std::string_view::npos) {
        has_sep = true;
        whole = v.substr(0, p);
        fraction = v.substr(p + 1);
        if (!all_digits(fraction)) return r;
    }
    auto stripped = strip_group_separators(whole, group);
    if (!stripped) return r;
    r.shape = LocaleReading::Shape::Form;
    r.has_fraction = has_sep;
    r.decisive = locale == NumberLocale::SpaceGrouped || has_sep || stripped->second >= 3;
    r.normalized = sign + stripped->first;
    if (has_sep) r.normalized += "." + std::string(fraction);
    return r;
}

std::optional<NormalizedNumbers> normalize_locale_numbers(const std::vector<std::optional<std::string>>& values) {
    for (NumberLocale locale : {NumberLocale::SpaceGrouped, NumberLocale::CommaGrouped, NumberLocale::DotGrouped}) {
        NormalizedNumbers out;
        bool ok = true, used = false, decisive = false;
        for (const auto& v : values) {
            if (!v) {
                out.values.emplace_back();
                continue;
            }
            LocaleReading r = read_locale_number(*v, locale);
            if (r.shape == LocaleReading::Shape::Fail) {
                ok = false;
                break;
            }
            if (r.shape == LocaleReading::Shape::Absent) {
                out.values.emplace_back();
                continue;
            }
            if (r.shape == LocaleReading::Shape::Form) {
                used = true;
                decisive = decisive || r.decisive;
            }
            out.has_fraction = out.has_fraction || r.has_fraction;
            out.values.emplace_back(std::move(r.normalized));
        }
        if (ok && used && decisive) return out;
    }
    return std::nullopt;
}

std::vector<std::string> infer_column_type_names(const std::vector<std::vector<std::optional<std::string>>>& rows,
                                                 std::size_t first, std::size_t last) {
    using K = InferredType::Kind;
    std::vector<std::string> names;
    for (std::size_t c = first; c < last; ++c) {
        std::vector<std::optional<std::string>> column;
        for (const auto& row : rows) column.push_back(c < row.size() ? row[c] : std::nullopt);
        if (auto n = normalize_locale_numbers(column)) {
            names.emplace_back(n->has_fraction ? "float" : "int");
            continue;
        }
        InferredType state = InferredType::null();
        bool ended = false;
        for (const auto& v : column) {
            if (!v) continue;
            InferredType t = infer_value_type(*v);
            if (t.kind() == K::Null) continue;
            if (state.kind() == K::Null) {
                state = t;
            } else if (state.kind() == t.kind()) {
            } else if (auto m = merge_types(state, t)) {
                state = *m;
            } else {
                ended = true;
                break;
            }
        }
        std::string name = "text";
        if (!ended) {
            switch (state.kind()) {
                case K::Int: name = "int"; break;
                case K::Float: name = "float"; break;
                case K::Bool: {
                    bool strict = true;
                    for (const auto& v : column) {
                        if (!v) continue;
                        std::string_view t = platform::text::trim_unicode_ws(*v);
                        if (t.empty()) continue;
                        std::string l = ascii_lower(t);
                        strict = strict && (l == "true" || l == "false");
                    }
                    name = strict ? "bool" : "text";
                    break;
                }
                case K::Date: name = state.format() == DateFormat::Iso8601 ? "date" : "text"; break;
                case K::Timestamp: name = "timestamp"; break;
                default: break;
            }
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> column_type_names(const std::vector<std::vector<std::optional<std::string>>>& rows,
                                           std::size_t column_count,
                                           const std::optional<std::vector<std::string>>& explicit_names) {
    if (explicit_names) return *explicit_names;
    return infer_column_type_names(rows, 0, column_count);
}

std::optional<ValueKind> describe_value_kind(std::string_view value) {
    using K = InferredType::Kind;
    InferredType t = infer_value_type(value);
    switch (t.kind()) {
        case K::Null: return std::nullopt;
        case K::Int: return ValueKind{"integer", std::nullopt};
        case K::Float: return ValueKind{"number", std::nullopt};
        case K::Bool: return ValueKind{"boolean", std::nullopt};
        case K::Date: return ValueKind{"date", std::string(date_format_label(*t.format()))};
        case K::Timestamp: return ValueKind{"timestamp", std::string(date_format_label(*t.format()))};
        default: return ValueKind{"string", std::nullopt};
    }
}

}  // namespace korvane::type_inference
