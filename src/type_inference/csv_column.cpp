#include "type_inference/csv_column.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "type_inference/datetime.hpp"

namespace korvane::type_inference {
namespace {

constexpr unsigned kBool = 1, kInt = 2, kFloat = 4, kDate = 8, kTsS = 16, kTsMs = 32, kTsUs = 64, kTsNs = 128,
                   kText = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool is_int_shape(std::string_view v) {
    if (!v.empty() && v[0] == '-') v.remove_prefix(1);
    return all_digits(v);
}

// "-?((\d*\.\d+|\d+\.\d*)([eE][-+]?\d+)?|\d+([eE][-+]?\d+))"
bool is_float_shape(std::string_view v, bool& has_exponent) {
    std::size_t i = 0;
    if (i < v.size() && v[i] == '-') ++i;
    std::size_t whole = 0, frac = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++whole;
    bool point = false;
    if (i < v.size() && v[i] == '.') {
        point = true;
        ++i;
        while (i < v.size() && is_digit(v[i])) ++i, ++frac;
    }
    if (whole + frac == 0) return false;
    has_exponent = false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < v.size() && is_digit(v[i])) ++i, ++ed;
        if (ed == 0) return false;
        has_exponent = true;
    }
    if (i != v.size()) return false;
    return point || has_exponent;
}

bool is_special_float(std::string_view v) { return v == "NaN" || v == "nan" || v == "inf" || v == "-inf"; }

// Sign, significant digits and the power of ten of the last one: the value's canonical decimal form.
struct Canon {
    bool negative = false;
    std::string digits;
    long exponent = 0;
    bool operator==(const Canon&) const = default;
};

std::optional<Canon> canonical(std::string_view v) {
    Canon c;
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) c.negative = v[i++] == '-';
    std::string digits;
    long exp = 0;
    bool point = false;
    for (; i < v.size(); ++i) {
        char ch = v[i];
        if (is_digit(ch)) {
            digits += ch;
            if (point) --exp;
        } else if (ch == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (i < v.size()) {
        if (v[i] != 'e' && v[i] != 'E') return std::nullopt;
        long e = 0;
        auto [p, ec] = std::from_chars(v.data() + i + 1 + (v[i + 1] == '+'), v.data() + v.size(), e);
        if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
        exp += e;
    }
    std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) return Canon{};  // zero, either sign
    digits.erase(0, lead);
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exp;
    }
    c.digits = std::move(digits);
    c.exponent = exp;
    return c;
}

// Whether the double nearest to `v` prints back as the same decimal value.
bool round_trips(std::string_view v, double& out) {
    const char* first = v.data();
    auto [p, ec] = std::from_chars(first, v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(out)) return false;
    auto a = canonical(v);
    if (!a) return false;
    if (a->digits.size() <= 15 && a->exponent > -290 && a->exponent < 290) return true;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, out);
    auto b = canonical(std::string_view(buf, r.ptr - buf));
    if (!b) return false;
    if (a->digits.empty() && b->digits.empty()) return true;
    return *a == *b;
}

// Integer digits (leading zeros dropped) and fraction digits of a plain decimal.
bool plain_decimal(std::string_view v, unsigned& int_digits, unsigned& scale) {
    if (!v.empty() && v[0] == '-') v.remove_prefix(1);
    auto dot = v.find('.');
    std::string_view whole = v.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    if (whole.empty() && frac.empty()) return false;
    for (char c : whole)
        if (!is_digit(c)) return false;
    for (char c : frac)
        if (!is_digit(c)) return false;
    std::size_t lead = whole.find_first_not_of('0');
    int_digits = lead == std::string_view::npos ? 0 : unsigned(whole.size() - lead);
    scale = unsigned(frac.size());
    return true;
}

}  // namespace

std::string CsvColumnType::arrow_name() const {
    switch (type) {
        case CsvType::Null: return "Null";
        case CsvType::Boolean: return "Boolean";
        case CsvType::Int64: return "Int64";
        case CsvType::Float64: return "Float64";
        case CsvType::Decimal: return fmt::format("Decimal128({}, {})", precision, scale);
        case CsvType::Date32: return "Date32";
        case CsvType::Timestamp: {
            static constexpr std::string_view kUnits[] = {"Second", "Millisecond", "Microsecond", "Nanosecond"};
            return fmt::format("Timestamp({}, None)", kUnits[int(unit)]);
        }
        case CsvType::Utf8: return "Utf8";
    }
    return "Utf8";
}

std::string CsvColumnType::sql_type() const {
    switch (type) {
        case CsvType::Boolean: return "BOOLEAN";
        case CsvType::Int64: return "BIGINT";
        case CsvType::Float64: return "DOUBLE";
        case CsvType::Decimal: return fmt::format("DECIMAL({}, {})", precision, scale);
        case CsvType::Date32: return "DATE";
        case CsvType::Timestamp: return unit == TimeUnit::Nanosecond ? "TIMESTAMP_NS" : "TIMESTAMP";
        default: return "VARCHAR";
    }
}

std::optional<CsvColumnType> csv_type_from_arrow_name(std::string_view n) {
    CsvColumnType t;
    if (n == "Null") t.type = CsvType::Null;
    else if (n == "Boolean") t.type = CsvType::Boolean;
    else if (n == "Int64") t.type = CsvType::Int64;
    else if (n == "Float64") t.type = CsvType::Float64;
    else if (n == "Date32") t.type = CsvType::Date32;
    else if (n == "Utf8" || n == "Utf8View" || n == "LargeUtf8") t.type = CsvType::Utf8;
    else if (n.starts_with("Timestamp(") && n.ends_with(", None)")) {
        std::string_view u = n.substr(10, n.size() - 10 - 7);
        t.type = CsvType::Timestamp;
        if (u == "Second") t.unit = TimeUnit::Second;
        else if (u == "Millisecond") t.unit = TimeUnit::Millisecond;
        else if (u == "Microsecond") t.unit = TimeUnit::Microsecond;
        else if (u == "Nanosecond") t.unit = TimeUnit::Nanosecond;
        else return std::nullopt;
    } else if (n.starts_with("Decimal128(") && n.ends_with(")")) {
        unsigned p = 0, s = 0;
        std::string_view body = n.substr(11, n.size() - 12);
        auto comma = body.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        std::string_view ps = body.substr(0, comma), ss = body.substr(comma + 1);
        while (!ss.empty() && ss[0] == ' ') ss.remove_prefix(1);
        if (std::from_chars(ps.data(), ps.data() + ps.size(), p).ptr != ps.data() + ps.size() ||
            std::from_chars(ss.data(), ss.data() + ss.size(), s).ptr != ss.data() + ss.size() || p < 1 || p > 38 ||
            s > p)
            return std::nullopt;
        t.type = CsvType::Decimal;
        t.precision = std::uint8_t(p);
        t.scale = std::uint8_t(s);
    } else {
        return std::nullopt;
    }
    return t;
}

void CsvColumnInference::observe(std::string_view v) {
    if (v.empty()) return;
    if (v[0] == '"') {
        bits_ |= kText;
        return;
    }
    bool exponent = false;
    if (v == "true" || v == "false" || ((v.size() == 4 || v.size() == 5) && read_csv_bool(v))) {
        bits_ |= kBool;
    } else if (is_int_shape(v)) {
        if (!read_csv_int64(v)) {
            bits_ |= kText;
            return;
        }
        bits_ |= kInt;
        double d;
        if (float_exact_ && !round_trips(v, d)) float_exact_ = false;
        unsigned id = 0, sc = 0;
        plain_decimal(v, id, sc);
        int_digits_ = std::max(int_digits_, id);
    } else if (is_float_shape(v, exponent)) {
        bits_ |= kFloat;
        double d;
        if (float_exact_ && !round_trips(v, d)) float_exact_ = false;
        unsigned id = 0, sc = 0;
        if (exponent || !plain_decimal(v, id, sc)) {
            decimal_ok_ = false;
        } else {
            int_digits_ = std::max(int_digits_, id);
            scale_ = std::max(scale_, sc);
        }
    } else if (is_special_float(v)) {
        bits_ |= kFloat;
        decimal_ok_ = false;
    } else if (v.size() == 10 && parse_iso_date(v)) {
        bits_ |= kDate;
    } else if (auto ts = v.size() >= 19 ? parse_timestamp(v) : std::nullopt) {
        unsigned d = ts->fraction_digits;
        bits_ |= d == 0 ? kTsS : d <= 3 ? kTsMs : d <= 6 ? kTsUs : kTsNs;
    } else {
        bits_ |= kText;
    }
}

CsvColumnType CsvColumnInference::result() const {
    CsvColumnType t;
    switch (bits_) {
        case 0: t.type = CsvType::Null; return t;
        case kBool: t.type = CsvType::Boolean; return t;
        case kInt: t.type = CsvType::Int64; return t;
        case kFloat:
        case kFloat | kInt:
            if (float_exact_) {
                t.type = CsvType::Float64;
            } else if (decimal_ok_ && int_digits_ + scale_ <= 38) {
                t.type = CsvType::Decimal;
                t.scale = std::uint8_t(scale_);
                t.precision = std::uint8_t(std::max(1u, int_digits_ + scale_));
            } else {
                t.type = CsvType::Utf8;
            }
            return t;
        default: break;
    }
    if ((bits_ & ~(kDate | kTsS | kTsMs | kTsUs | kTsNs)) == 0) {
        if (bits_ == kDate) {
            t.type = CsvType::Date32;
            return t;
        }
        t.type = CsvType::Timestamp;
        t.unit = (bits_ & kTsNs) ? TimeUnit::Nanosecond
                 : (bits_ & kTsUs) ? TimeUnit::Microsecond
                 : (bits_ & kTsMs) ? TimeUnit::Millisecond
                                   : TimeUnit::Second;
        return t;
    }
    t.type = CsvType::Utf8;
    return t;
}

std::optional<std::int64_t> read_csv_int64(std::string_view v) {
    if (!is_int_shape(v)) return std::nullopt;
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
}

std::optional<double> read_csv_float64(std::string_view v) {
    if (v == "NaN" || v == "nan") return std::nan("");
    if (v == "inf") return INFINITY;
    if (v == "-inf") return -INFINITY;
    bool exponent = false;
    if (!is_int_shape(v) && !is_float_shape(v, exponent)) return std::nullopt;
    double d = 0;
    if (!round_trips(v, d)) return std::nullopt;
    return d;
}

std::optional<std::string> read_csv_decimal(std::string_view v, unsigned precision, unsigned scale) {
    unsigned id = 0, sc = 0;
    if (!plain_decimal(v, id, sc) || sc > scale || id > precision - scale) return std::nullopt;
    std::string out;
    bool negative = !v.empty() && v[0] == '-';
    if (negative) v.remove_prefix(1);
    auto dot = v.find('.');
    std::string_view whole = v.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    std::size_t lead = whole.find_first_not_of('0');
    whole = lead == std::string_view::npos ? std::string_view() : whole.substr(lead);
    if (negative) out += '-';
    out += whole.empty() ? std::string_view("0") : whole;
    if (!frac.empty()) {
        out += '.';
        out += frac;
    }
    return out;
}

std::optional<bool> read_csv_bool(std::string_view v) {
    auto eq = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char c = a[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != b[i]) return false;
        }
        return true;
    };
    if (eq(v, "true")) return true;
    if (eq(v, "false")) return false;
    return std::nullopt;
}

std::optional<std::int32_t> read_csv_date(std::string_view v) { return parse_iso_date(v); }

std::optional<std::int64_t> read_csv_timestamp(std::string_view v, TimeUnit unit) {
    Instant t;
    if (v.size() == 10) {
        auto d = parse_iso_date(v);
        if (!d) return std::nullopt;
        t.seconds = std::int64_t(*d) * 86400;
    } else {
        auto p = parse_timestamp(v);
        if (!p) return std::nullopt;
        t = *p;
    }
    unsigned allowed = unit == TimeUnit::Second ? 0 : unit == TimeUnit::Millisecond ? 3 : unit == TimeUnit::Microsecond ? 6 : 9;
    // A finer fraction than the column's unit is only refused when it carries digits the unit drops.
    if (t.fraction_digits > allowed) {
        std::uint32_t div = 1;
        for (unsigned k = allowed; k < 9; ++k) div *= 10;
        if (t.nanos % div != 0) return std::nullopt;
    }
    std::int64_t out = 0;
    if (unit == TimeUnit::Nanosecond) {
        if (__builtin_mul_overflow(t.seconds, std::int64_t(1'000'000'000), &out) ||
            __builtin_add_overflow(out, std::int64_t(t.nanos), &out))
            return std::nullopt;
        return out;
    }
    if (__builtin_mul_overflow(t.seconds, std::int64_t(1'000'000), &out) ||
        __builtin_add_overflow(out, std::int64_t(t.nanos / 1000), &out))
        return std::nullopt;
    return out;
}

}  // namespace korvane::type_inference
