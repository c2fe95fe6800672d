#include "platform/config/byte_size.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::platform::config {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr std::uint64_t pow_u64(std::uint64_t base, int exp) {
    std::uint64_t r = 1;
    for (int i = 0; i < exp; ++i) r *= base;
    return r;
}

struct Unit {
    std::string_view name;
    std::uint64_t factor;
};

constexpr std::array<Unit, 21> kUnits{{
    {"b", 1},
    {"k", pow_u64(1000, 1)}, {"kb", pow_u64(1000, 1)},
    {"m", pow_u64(1000, 2)}, {"mb", pow_u64(1000, 2)},
    {"g", pow_u64(1000, 3)}, {"gb", pow_u64(1000, 3)},
    {"t", pow_u64(1000, 4)}, {"tb", pow_u64(1000, 4)},
    {"p", pow_u64(1000, 5)}, {"pb", pow_u64(1000, 5)},
    {"ki", pow_u64(1024, 1)}, {"kib", pow_u64(1024, 1)},
    {"mi", pow_u64(1024, 2)}, {"mib", pow_u64(1024, 2)},
    {"gi", pow_u64(1024, 3)}, {"gib", pow_u64(1024, 3)},
    {"ti", pow_u64(1024, 4)}, {"tib", pow_u64(1024, 4)},
    {"pi", pow_u64(1024, 5)}, {"pib", pow_u64(1024, 5)},
}};

// Parses an all-digit text; nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// floor(number * factor) for a decimal `number` given as its digits and the count of them after the
// point, computed exactly in decimal so that "0.29 kb" is 290 and not 289.
std::uint64_t scale(std::string_view int_part, std::string_view frac_part, std::uint64_t factor) {
    // Least significant digit first.
    std::vector<std::uint8_t> digits;
    digits.reserve(int_part.size() + frac_part.size() + 20);
    for (auto it = frac_part.rbegin(); it != frac_part.rend(); ++it) digits.push_back(static_cast<std::uint8_t>(*it - '0'));
    for (auto it = int_part.rbegin(); it != int_part.rend(); ++it) digits.push_back(static_cast<std::uint8_t>(*it - '0'));
    std::uint64_t carry = 0;
    for (auto& d : digits) {
        std::uint64_t cur = d * factor + carry;  // factor <= 2^50: no overflow
        d = static_cast<std::uint8_t>(cur % 10);
        carry = cur / 10;
    }
    while (carry > 0) {
        digits.push_back(static_cast<std::uint8_t>(carry % 10));
        carry /= 10;
    }
    // Dropping the fraction's digits cuts toward zero.
    std::uint64_t v = 0;
    for (std::size_t i = digits.size(); i > frac_part.size(); --i) {
        std::uint64_t d = digits[i - 1];
        if (v > (kMax - d) / 10) return kMax;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::string ByteSizeTextError::option_message() const {
    if (kind == Kind::bad_unit) {
        return fmt::format("couldn't parse \"{}\" into a known SI unit, couldn't parse unit of \"{}\"", unit,
                           lower(unit));
    }
    return fmt::format("couldn't parse \"{}\" into a byte size: invalid number", text);
}

std::expected<std::uint64_t, ByteSizeTextError> parse_byte_size_text(std::string_view text) {
    {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        bool all_digits = !digits.empty();
        for (char c : digits) all_digits = all_digits && is_digit(c);
        if (all_digits) {
            if (auto v = parse_digits(digits)) return *v;
            // Too wide for a plain count: it is then read as a number lacking its unit.
        }
    }

    std::size_t run = 0;
    while (run < text.size() && (is_digit(text[run]) || text[run] == '.')) ++run;
    std::string_view number = text.substr(0, run);
    auto dot = number.find('.');
    std::string_view int_part = number.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    if (frac_part.find('.') != std::string_view::npos || (int_part.empty() && frac_part.empty())) {
        return std::unexpected(ByteSizeTextError{ByteSizeTextError::Kind::bad_number, std::string(text), {}});
    }

    std::size_t unit_start = run;
    while (unit_start < text.size() && is_ascii_space(text[unit_start])) ++unit_start;
    std::string_view unit = text.substr(unit_start);
    std::string unit_lower = lower(unit);
    for (const auto& u : kUnits) {
        if (u.name == unit_lower) return scale(int_part, frac_part, u.factor);
    }
    return std::unexpected(
        ByteSizeTextError{ByteSizeTextError::Kind::bad_unit, std::string(text), std::string(unit)});
}

Result<ByteSize> read_byte_size(const platform::records::Scalar& value) {
    using platform::records::Content;
    using platform::records::Flavor;
    const auto found = [&] {
        Content c;
        c.kind = value.kind;
        c.b = value.b;
        c.n = value.n;
        c.s = value.s;
        // Byte sizes are only ever read from TOML.
        return platform::records::describe_found(c, Flavor::toml);
    };
    if (value.is_integer()) {
        if (value.n.kind == platform::json::Number::Kind::u64) return ByteSize{value.n.u};
        return failf("invalid value: {}, expected integer overflow", found());
    }
    if (value.is_string()) {
        auto bytes = parse_byte_size_text(value.s);
        if (!bytes) return failf("invalid value: {}, expected parsable string", found());
        return ByteSize{*bytes};
    }
    return failf("invalid type: {}, expected an integer or string", found());
}

platform::json::Value write_byte_size(const ByteSize& size) { return platform::json::Value(size.bytes); }

}  // namespace korvane::platform::config
