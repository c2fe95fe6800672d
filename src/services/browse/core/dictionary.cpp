#include "services/browse/core/dictionary.hpp"

#include <bit>
#include <charconv>
#include <cmath>

namespace korvane::browse {

namespace {

std::string_view trim(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// A base-10 integer of up to 128 bits, with an optional sign, in decimal text.
std::optional<std::string> whole_number_text(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) - (neg ? 0 : 1);
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<unsigned>(c - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    if (neg && out != "0") out.insert(out.begin(), '-');
    return out;
}

std::optional<double> finite_float(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (p != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large is not finite.
        std::string_view m = s.starts_with('-') ? s.substr(1) : s;
        auto e = m.find_first_of("eE");
        if (e != std::string_view::npos && m.substr(e + 1).starts_with('-')) return 0.0;
        if (m.starts_with("0.")) return 0.0;
        return std::nullopt;
    }
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

Result<std::string> dictionary_key_text(ReferenceCatalogKeyKind kind, const json::Value& value) {
    switch (kind) {
        case ReferenceCatalogKeyKind::whole_number: {
            if (value.is_number_unsigned()) return "i:" + std::to_string(value.get<std::uint64_t>());
            if (value.is_number_integer()) return "i:" + std::to_string(value.get<std::int64_t>());
            if (value.is_string())
                if (auto t = whole_number_text(trim(value.get_ref<const std::string&>()))) return "i:" + *t;
            return fail(ErrorKind::InvalidInput, "expected a whole-number dictionary key");
        }
        case ReferenceCatalogKeyKind::number: {
            std::optional<double> v;
            if (value.is_number()) v = value.get<double>();
            else if (value.is_string()) v = finite_float(trim(value.get_ref<const std::string&>()));
            if (!v || !std::isfinite(*v)) return fail(ErrorKind::InvalidInput, "expected a finite numeric dictionary key");
            const double d = *v == 0.0 ? 0.0 : *v;
            return fmt::format("f:{:016x}", std::bit_cast<std::uint64_t>(d));
        }
        case ReferenceCatalogKeyKind::text:
            if (value.is_string()) return "s:" + value.get<std::string>();
            return fail(ErrorKind::InvalidInput, "expected a text dictionary key");
    }
    return fail(ErrorKind::InvalidInput, "expected a text dictionary key");
}

}  // namespace korvane::browse
