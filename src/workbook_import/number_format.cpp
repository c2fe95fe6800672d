#include "workbook_import/number_format.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <limits>

#include "platform/text/text.hpp"

namespace korvane::workbook_import {
namespace {

namespace text = platform::text;

constexpr std::size_t kMaxCodeBytes = 512;
constexpr std::size_t kMaxValueBytes = 512;
constexpr std::size_t kMaxDecimals = 15;
constexpr std::int64_t kMaxExponent = 308;
constexpr std::size_t kMaxSections = 3;

struct SectionBuilder {
    std::string pattern;
    std::string prefix;
    std::string suffix;
    bool after_pattern = false;

    void literal(std::string_view token) {
        if (pattern.empty()) {
            prefix += token;
        } else {
            suffix += token;
            after_pattern = true;
        }
    }

    std::optional<NumberFormatSection> finish() && {
        NumberFormatSection s;
        s.prefix = std::move(prefix);
        s.suffix = std::move(suffix);
        if (pattern.empty()) {
            s.literal_only = true;
            return s;
        }
        std::string_view p = pattern;
        if (p.ends_with('%')) {
            p.remove_suffix(1);
            s.percent = true;
        }
        if (p.ends_with('.')) return std::nullopt;
        const std::size_t dot = p.find('.');
        const std::string_view int_part = p.substr(0, dot);
        const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : p.substr(dot + 1);
        if (int_part != "0" && int_part != "#,##0") return std::nullopt;
        if (frac_part.size() > kMaxDecimals) return std::nullopt;
        for (char c : frac_part) {
            if (c != '0') return std::nullopt;
        }
        s.decimals = static_cast<std::uint8_t>(frac_part.size());
        s.thousands = int_part.find(',') != std::string_view::npos;
        return s;
    }
};

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

// The byte length of the code point at `i`, or 0 when the text is not UTF-8 there.
std::size_t code_point_len(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    return text::decode_utf8(s, i, cp);
}

struct DecimalValue {
    bool negative = false;
    std::string int_digits;
    std::string frac_digits;
    std::int64_t exponent = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> parse_exponent(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // An exponent must fit a signed 32-bit integer.
        if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0))
            return std::nullopt;
    }
    return negative ? -v : v;
}

std::optional<DecimalValue> parse_value(std::string_view raw) {
    const std::string_view s = text::trim_unicode_ws(raw);
    if (s.empty() || s.size() > kMaxValueBytes) return std::nullopt;
    DecimalValue v;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') v.negative = s[i++] == '-';
    const std::size_t e = s.find_first_of("eE", i);
    const std::string_view mantissa = s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
    bool seen_dot = false;
    for (char c : mantissa) {
        if (c == '.') {
            if (seen_dot) return std::nullopt;
            seen_dot = true;
        } else if (is_digit(c)) {
            (seen_dot ? v.frac_digits : v.int_digits) += c;
        } else {
            return std::nullopt;
        }
    }
    if (v.int_digits.empty() && v.frac_digits.empty()) return std::nullopt;
    if (e != std::string_view::npos) {
        const auto exp = parse_exponent(s.substr(e + 1));
        if (!exp || *exp > kMaxExponent || *exp < -kMaxExponent) return std::nullopt;
        v.exponent = *exp;
    }
    return v;
}

std::string group_thousands(const std::string& digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

NumberFormat NumberFormat::from_code(std::string code) {
    NumberFormat f;
    if (code == "General") {
        f.source = std::move(code);
        f.code = std::string{};
        return f;
    }
    if (parse_number_format_sections(code)) f.code = std::string(kSupportedCodePrefix) + code;
    f.source = std::move(code);
    return f;
}

std::string NumberFormat::to_json() const { return platform::records::write_json_record(*this); }

Result<NumberFormat> NumberFormat::from_json(std::string_view text) {
    return platform::records::read_json_record<NumberFormat>(text);
}

std::optional<std::vector<NumberFormatSection>> parse_number_format_sections(std::string_view code) {
    if (code.empty() || code.size() > kMaxCodeBytes) return std::nullopt;
    if (code.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return std::nullopt;
    if (!text::is_valid_utf8(code)) return std::nullopt;

    std::vector<NumberFormatSection> sections;
    SectionBuilder cur;
    std::size_t i = 0;
    while (i < code.size()) {
        const char c = code[i];
        switch (c) {
            case ';': {
                auto s = std::move(cur).finish();
                if (!s) return std::nullopt;
                sections.push_back(std::move(*s));
                // A fourth (text) section is neither read nor kept.
                if (sections.size() == kMaxSections) return sections;
                cur = SectionBuilder{};
                ++i;
                continue;
            }
            case '#':
            case '0':
            case '.':
            case ',':
            case '%':
                if (cur.after_pattern) return std::nullopt;
                cur.pattern += c;
                ++i;
                continue;
            case '_':
            case '*': {
                // Padding and repeat fill take one following character and show nothing.
                if (i + 1 >= code.size()) return std::nullopt;
                i += 1 + code_point_len(code, i + 1);
                continue;
            }
            case '?':
                if (!cur.pattern.empty()) return std::nullopt;
                ++i;
                continue;
            case '@':
            case '/':
            case ':':
                return std::nullopt;
            case '"': {
                const std::size_t close = code.find('"', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                cur.literal(code.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            case '\\': {
                if (i + 1 >= code.size()) return std::nullopt;
                const std::size_t n = code_point_len(code, i + 1);
                cur.literal(code.substr(i + 1, n));
                i += 1 + n;
                continue;
            }
            case '[': {
                const std::size_t close = code.find(']', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                const std::string_view inner = code.substr(i + 1, close - i - 1);
                if (inner.empty() || inner[0] != '$') return std::nullopt;
                const std::string_view rest = inner.substr(1);
                cur.literal(rest.substr(0, rest.find('-')));
                i = close + 1;
                continue;
            }
            default:
                break;
        }
        char32_t cp = 0;
        const std::size_t n = text::decode_utf8(code, i, cp);
        if (is_alphabetic(cp)) return std::nullopt;
        cur.literal(code.substr(i, n));
        i += n;
    }
    auto s = std::move(cur).finish();
    if (!s) return std::nullopt;
    sections.push_back(std::move(*s));
    return sections;
}

std::optional<std::string> render_number_format(std::string_view value, std::string_view code) {
    if (!code.starts_with(kSupportedCodePrefix)) return std::nullopt;
    const auto sections = parse_number_format_sections(code.substr(kSupportedCodePrefix.size()));
    if (!sections) return std::nullopt;
    const auto v = parse_value(value);
    if (!v) return std::nullopt;

    bool zero = true;
    for (char c : v->int_digits) zero = zero && c == '0';
    for (char c : v->frac_digits) zero = zero && c == '0';

    std::size_t pick = 0;
    if (zero) {
        if (sections->size() == 3) pick = 2;
    } else if (v->negative && sections->size() >= 2) {
        pick = 1;
    }
    const NumberFormatSection& sec = (*sections)[pick];
    if (sec.literal_only) return sec.prefix + sec.suffix;

    std::string digits = v->int_digits + v->frac_digits;
    std::int64_t point = static_cast<std::int64_t>(v->int_digits.size()) + v->exponent + (sec.percent ? 2 : 0);
    if (point <= 0) {
        digits.insert(0, static_cast<std::size_t>(1 - point), '0');
        point = 1;
    }
    const std::size_t cut = static_cast<std::size_t>(point) + sec.decimals;
    if (digits.size() < cut + 1) digits.resize(cut + 1, '0');
    const bool round_up = digits[cut] >= '5';
    digits.resize(cut);
    if (round_up) {
        std::size_t k = digits.size();
        while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
        if (k == 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[k - 1];
        }
    }

    const std::size_t int_len = digits.size() - sec.decimals;
    std::string int_text = digits.substr(0, int_len);
    const std::size_t first = int_text.find_first_not_of('0');
    int_text = first == std::string::npos ? "0" : int_text.substr(first);
    if (sec.thousands) int_text = group_thousands(int_text);

    std::string out;
    if (v->negative && !zero && sections->size() == 1) out += '-';
    out += sec.prefix;
    out += int_text;
    if (sec.decimals > 0) {
        out += '.';
        out.append(digits, int_len, sec.decimals);
    }
    if (sec.percent) out += '%';
    out += sec.suffix;
    return out;
}

}  // namespace korvane::workbook_import
