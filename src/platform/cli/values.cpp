#include <charconv>
#include <limits>

#include "platform/cli/cli.hpp"

#include "platform/text/text.hpp"

namespace korvane::platform::cli {
namespace {

constexpr std::string_view kEmptyInt = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

ValueError reason(std::string_view r) {
    ValueError e;
    e.reason = std::string(r);
    return e;
}

// Decimal digits only, accumulated with overflow detection.
std::expected<std::uint64_t, ValueError> digits(std::string_view d, bool negative) {
    if (d.empty()) return std::unexpected(reason(kInvalidDigit));
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : d) {
        if (c < '0' || c > '9') return std::unexpected(reason(kInvalidDigit));
        if (!overflow) {
            std::uint64_t next = 0;
            if (__builtin_mul_overflow(v, std::uint64_t{10}, &next) ||
                __builtin_add_overflow(next, std::uint64_t(c - '0'), &next))
                overflow = true;
            else
                v = next;
        }
    }
    if (overflow) return std::unexpected(reason(negative ? kTooSmall : kTooLarge));
    return v;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::expected<std::uint64_t, ValueError> read_u64(std::string_view text) {
    if (text.empty()) return std::unexpected(reason(kEmptyInt));
    std::string_view d = text;
    if (d.front() == '+') d.remove_prefix(1);
    return digits(d, false);
}

std::expected<std::int64_t, ValueError> read_ranged(std::string_view text, std::int64_t min, std::int64_t max) {
    if (text.empty()) return std::unexpected(reason(kEmptyInt));
    std::string_view d = text;
    bool negative = false;
    if (d.front() == '+' || d.front() == '-') {
        negative = d.front() == '-';
        d.remove_prefix(1);
    }
    KV_TRY(std::uint64_t mag, digits(d, negative));
    std::int64_t v = 0;
    if (negative) {
        if (mag > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return std::unexpected(reason(kTooSmall));
        v = mag == std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1 ? std::numeric_limits<std::int64_t>::min()
                                                                               : -std::int64_t(mag);
    } else {
        if (mag > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::unexpected(reason(kTooLarge));
        v = std::int64_t(mag);
    }
    if (v < min || v > max) return std::unexpected(reason(fmt::format("{} is not in {}..={}", v, min, max)));
    return v;
}

std::expected<std::string, ValueError> read_text(std::string_view text) {
    if (!is_valid_utf8(text))
    {
        ValueError e;
        e.standalone = "invalid UTF-8 was detected in one or more arguments";
        return std::unexpected(std::move(e));
    }
    return std::string(text);
}

std::expected<char32_t, ValueError> read_char(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(read_text(text).error());
    std::string_view t = text;
    if (t.empty()) return std::unexpected(reason("cannot parse char from empty string"));
    auto lead = static_cast<unsigned char>(t[0]);
    std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    if (t.size() != len) return std::unexpected(reason("too many characters in string"));
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[k]) & 0x3F);
    return cp;
}

std::expected<bool, ValueError> read_bool_word(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    ValueError e;
    e.possible = {"true", "false"};
    return std::unexpected(std::move(e));
}

ValueParser ValueParser::one_of_words(std::initializer_list<std::string_view> words) {
    std::vector<PossibleValue> pv;
    for (auto w : words) pv.push_back({std::string(w), {}});
    return one_of(std::move(pv));
}

std::expected<Value, ValueError> ValueParser::read(std::string_view t) const {
    switch (kind) {
        case ValueKind::text: return read_text(t);
        case ValueKind::path: return std::string(t);
        case ValueKind::u64: return read_u64(t);
        case ValueKind::ranged: return read_ranged(t, min, max);
        case ValueKind::character: return read_char(t);
        case ValueKind::boolean: return read_bool_word(t);
        case ValueKind::custom: return custom(t);
        case ValueKind::words: {
            KV_TRY(std::string s, read_text(t));
            for (const auto& w : words)
                if (w.name == s) return Value(std::move(s));
            ValueError e;
            for (const auto& w : words) e.possible.push_back(w.name);
            return std::unexpected(std::move(e));
        }
    }
    return std::unexpected(reason("unsupported value kind"));
}

}  // namespace korvane::platform::cli
