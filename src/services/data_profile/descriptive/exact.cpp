#include "services/data_profile/descriptive/exact.hpp"

#include <charconv>
#include <cmath>

namespace korvane::data_profile::descriptive {

namespace exact {

Result<Int256> number(std::string_view t, unsigned scale) {
    if (scale > 68 || t.size() > 160) return fail("decimal exceeds supported precision");
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    auto dot = t.find('.');
    std::string_view whole = t.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    auto digits = [](std::string_view s) {
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (whole.empty() || !digits(whole) || !digits(fraction) || fraction.size() > scale) return fail("invalid lossless decimal");
    std::string text = negative ? "-" : "";
    text += whole;
    text += fraction;
    text.append(scale - fraction.size(), '0');
    auto v = Int256::from_decimal(text);
    if (!v) return fail("decimal coefficient exceeds 256 bits");
    return *v;
}

Result<RationalDecimal> ratio(const Int256& n, std::uint64_t d, unsigned s) {
    if (d < 1 || d > 10'000'000 || s > 68) return fail("invalid descriptive ratio");
    auto p = Int256::pow10(s);
    auto divisor = p ? p->checked_mul(Int256(std::int64_t(d))) : std::nullopt;
    if (!divisor) return fail("decimal denominator overflow");
    auto a = n.checked_abs();
    if (!a) return fail("decimal absolute value overflow");
    auto whole = a->checked_div(*divisor);
    if (!whole) return fail("decimal division failed");
    auto r = a->checked_rem(*divisor);
    if (!r) return fail("decimal remainder failed");
    std::string digits;
    for (unsigned i = 0; i < s + 12 && !r->is_zero(); ++i) {
        auto r10 = r->checked_mul(Int256(10));
        if (!r10) return fail("decimal rendering overflow");
        auto digit = r10->checked_div(*divisor);
        auto d64 = digit ? digit->to_i64() : std::nullopt;
        if (!d64 || *d64 < 0 || *d64 > 9) return fail("invalid decimal digit");
        digits += char('0' + *d64);
        r = r10->checked_rem(*divisor);
        if (!r) return fail("decimal remainder failed");
    }
    RationalDecimal out;
    out.display_precision = r->is_zero() ? DisplayPrecision::ExactDecimal : DisplayPrecision::TruncatedDecimal;
    out.display = (n.is_negative() ? "-" : "") + whole->to_decimal();
    if (!digits.empty()) out.display += "." + digits;
    out.numerator = n.to_decimal();
    out.denominator = d;
    out.scale = std::uint8_t(s);
    return out;
}

Result<RationalDecimal> mean(std::string_view sum, std::uint64_t count, unsigned scale) {
    KV_TRY(Int256 n, number(sum, scale));
    return ratio(n, count, scale);
}

Result<std::size_t> bucket(std::string_view value, std::string_view low, std::string_view high, std::size_t bins,
                           unsigned scale) {
    if (bins < 2 || bins > 100) return fail("invalid bin count");
    KV_TRY(Int256 v, number(value, scale));
    KV_TRY(Int256 l, number(low, scale));
    KV_TRY(Int256 h, number(high, scale));
    if (v < l || v > h) return fail("value outside histogram range");
    if (l == h) return std::size_t(0);
    auto width = h.checked_sub(l);
    if (!width) return fail("histogram width overflow");
    auto off = v.checked_sub(l);
    auto scaled = off ? off->checked_mul(Int256(std::int64_t(bins))) : std::nullopt;
    auto q = scaled ? scaled->checked_div(*width) : std::nullopt;
    auto index = q ? q->to_i64() : std::nullopt;
    if (!index) return fail("histogram index overflow");
    return std::min<std::size_t>(std::size_t(*index), bins - 1);
}

Result<RationalDecimal> bin_edge(std::string_view low, std::string_view high, std::size_t edge, std::size_t bins,
                                 unsigned scale) {
    if (bins < 2 || bins > 100 || edge > bins) return fail("invalid histogram edge");
    KV_TRY(Int256 l, number(low, scale));
    KV_TRY(Int256 h, number(high, scale));
    if (l > h) return fail("histogram endpoints are inverted");
    auto a = l.checked_mul(Int256(std::int64_t(bins - edge)));
    auto b = h.checked_mul(Int256(std::int64_t(edge)));
    auto n = a && b ? a->checked_add(*b) : std::nullopt;
    if (!n) return fail("histogram interpolation overflow");
    return ratio(*n, bins, scale);
}

Result<RationalDecimal> quartile(std::string_view lower, std::string_view upper, std::uint64_t count, unsigned q,
                                 unsigned scale) {
    if (count < 1 || count > 10'000'000 || q > 4) return fail("invalid quantile rank");
    KV_TRY(Int256 lo, number(lower, scale));
    KV_TRY(Int256 hi, number(upper, scale));
    if (lo > hi) return fail("quantile endpoints are inverted");
    std::uint64_t weight = ((count - 1) * q) % 4;
    if (weight == 0 && lo != hi) return fail("integral quantile rank has different endpoints");
    auto a = lo.checked_mul(Int256(std::int64_t(4 - weight)));
    auto b = hi.checked_mul(Int256(std::int64_t(weight)));
    auto n = a && b ? a->checked_add(*b) : std::nullopt;
    if (!n) return fail("quantile interpolation overflow");
    return ratio(*n, 4, scale);
}

}  // namespace exact

Status RationalDecimal::validate() const {
    if (numerator.size() > 80) return fail("ratio numerator is too long");
    auto n = Int256::from_decimal(numerator);
    if (!n) return fail("invalid ratio numerator");
    KV_TRY(RationalDecimal r, exact::ratio(*n, denominator, scale));
    if (!(r == *this)) return fail("decimal display differs from its exact ratio");
    return {};
}

namespace {

std::string_view precision_word(DisplayPrecision p) {
    return p == DisplayPrecision::ExactDecimal ? "exact_decimal" : "truncated_decimal";
}

std::string_view reason_word(UndefinedReason r) {
    switch (r) {
        case UndefinedReason::NoFiniteValues: return "no_finite_values";
        case UndefinedReason::TooFewValues: return "too_few_values";
        case UndefinedReason::FloatingPointOverflow: return "floating_point_overflow";
    }
    return "";
}

Status exact_keys(const nlohmann::json& j, std::initializer_list<std::string_view> keys, std::string_view what) {
    if (!j.is_object()) return failf("invalid type: expected {}", what);
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || it.key() == k;
        if (!known) return failf("unknown field `{}`", it.key());
    }
    for (auto k : keys)
        if (!j.contains(std::string(k))) return failf("missing field `{}`", k);
    return {};
}

// Text in which a double may be read: decimal or exponent notation, or inf/infinity/nan in any case.
std::optional<double> read_double(std::string_view t) {
    std::string_view b = t;
    bool neg = false;
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
        neg = b[0] == '-';
        b.remove_prefix(1);
    }
    std::string l(b);
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (l == "inf" || l == "infinity") return neg ? -INFINITY : INFINITY;
    if (l == "nan") return std::nan("");
    if (b.empty() || !(std::isdigit(static_cast<unsigned char>(b[0])) || b[0] == '.')) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), d);
    if (p != b.data() + b.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(b).c_str(), nullptr);
    else if (ec != std::errc()) return std::nullopt;
    return neg ? -d : d;
}

}  // namespace

nlohmann::ordered_json RationalDecimal::to_json() const {
    nlohmann::ordered_json j;
    j["numerator"] = numerator;
    j["denominator"] = denominator;
    j["scale"] = scale;
    j["display"] = display;
    j["display_precision"] = precision_word(display_precision);
    return j;
}

Result<RationalDecimal> RationalDecimal::from_json(const nlohmann::json& j) {
    KV_TRY_VOID(exact_keys(j, {"numerator", "denominator", "scale", "display", "display_precision"}, "struct RationalDecimal"));
    RationalDecimal r;
    if (!j["numerator"].is_string() || !j["display"].is_string() || !j["denominator"].is_number_unsigned() ||
        !j["scale"].is_number_unsigned() || j["scale"].get<std::uint64_t>() > 255 || !j["display_precision"].is_string())
        return fail("invalid type in RationalDecimal");
    r.numerator = j["numerator"].get<std::string>();
    r.denominator = j["denominator"].get<std::uint64_t>();
    r.scale = std::uint8_t(j["scale"].get<std::uint64_t>());
    r.display = j["display"].get<std::string>();
    std::string p = j["display_precision"].get<std::string>();
    if (p == "exact_decimal") r.display_precision = DisplayPrecision::ExactDecimal;
    else if (p == "truncated_decimal") r.display_precision = DisplayPrecision::TruncatedDecimal;
    else return failf("unknown variant `{}`, expected `exact_decimal` or `truncated_decimal`", p);
    return r;
}

Number Number::exact(RationalDecimal r) {
    Number n;
    n.kind_ = Kind::Exact;
    n.ratio_ = std::move(r);
    return n;
}

Number Number::floating(double x) {
    if (!std::isfinite(x)) return undefined(UndefinedReason::FloatingPointOverflow);
    Number n;
    n.kind_ = Kind::Float;
    n.value_ = x == 0 ? 0.0 : x;
    return n;
}

Number Number::undefined(UndefinedReason r) {
    Number n;
    n.kind_ = Kind::Undefined;
    n.reason_ = r;
    return n;
}

Result<Number> Number::text(std::string_view t, std::optional<std::uint8_t> scale, bool overflow_allowed) {
    if (t.size() > 160) return fail("numeric text exceeds budget");
    if (scale) {
        KV_TRY(Int256 n, exact::number(t, *scale));
        KV_TRY(RationalDecimal r, exact::ratio(n, 1, *scale));
        return exact(std::move(r));
    }
    auto d = read_double(t);
    if (!d) return fail("invalid floating value");
    if (!std::isfinite(*d)) {
        if (!overflow_allowed) return fail("non-finite numeric endpoint");
        return undefined(UndefinedReason::FloatingPointOverflow);
    }
    return floating(*d);
}

Status Number::validate() const {
    switch (kind_) {
        case Kind::Exact: return ratio_.validate();
        case Kind::Float:
            if (!std::isfinite(value_)) return fail("non-finite reported number");
            return {};
        case Kind::Undefined: return {};
    }
    return {};
}

nlohmann::ordered_json Number::to_json() const {
    nlohmann::ordered_json j;
    switch (kind_) {
        case Kind::Exact:
            j["precision"] = "exact_decimal";
            j["value"] = ratio_.to_json();
            break;
        case Kind::Float:
            j["precision"] = "float64";
            j["value"] = value_ == 0 ? 0.0 : value_;
            break;
        case Kind::Undefined:
            j["precision"] = "undefined";
            j["reason"] = reason_word(reason_);
            break;
    }
    return j;
}

Result<Number> Number::from_json(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("precision") || !j["precision"].is_string())
        return fail("invalid type: expected internally tagged enum Number");
    std::string tag = j["precision"].get<std::string>();
    if (tag == "exact_decimal") {
        KV_TRY_VOID(exact_keys(j, {"precision", "value"}, "internally tagged enum Number"));
        KV_TRY(RationalDecimal r, RationalDecimal::from_json(j["value"]));
        return exact(std::move(r));
    }
    if (tag == "float64") {
        KV_TRY_VOID(exact_keys(j, {"precision", "value"}, "internally tagged enum Number"));
        if (!j["value"].is_number()) return fail("invalid type for `value`, expected f64");
        Number n;
        n.kind_ = Kind::Float;
        n.value_ = j["value"].get<double>();
        if (n.value_ == 0) n.value_ = 0.0;
        return n;
    }
    if (tag == "undefined") {
        KV_TRY_VOID(exact_keys(j, {"precision", "reason"}, "internally tagged enum Number"));
        std::string r = j["reason"].is_string() ? j["reason"].get<std::string>() : "";
        for (auto reason : {UndefinedReason::NoFiniteValues, UndefinedReason::TooFewValues, UndefinedReason::FloatingPointOverflow})
            if (reason_word(reason) == r) return undefined(reason);
        return failf("unknown variant `{}`", r);
    }
    return failf("unknown variant `{}`, expected one of `exact_decimal`, `float64`, `undefined`", tag);
}

bool Number::operator==(const Number& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Exact: return ratio_ == o.ratio_;
        case Kind::Float: return value_ == o.value_;
        case Kind::Undefined: return reason_ == o.reason_;
    }
    return false;
}

}  // namespace korvane::data_profile::descriptive
