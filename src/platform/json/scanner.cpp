#include "platform/json/scanner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <vector>

#include "platform/text/text.hpp"

namespace korvane::platform::json {

using text::decode_utf8;
using text::is_valid_utf8;

std::string ParseError::text() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    if (has_position) out += fmt::format(" at line {} column {}", line, column);
    return out;
}

namespace {

bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters shown as \u{..} in a quoted display string: controls and invisible format characters.
bool escape_for_display(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD) return true;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064)) return true;
    return cp == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case 0: out += "\\0"; break;
            default:
                if (escape_for_display(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

int Scanner::skip_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return peek();
}

void Scanner::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
    index = std::min(index, text_.size());
    std::string_view before = text_.substr(0, index);
    std::size_t nl = before.rfind('\n');
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    column = index - start;
}

ParseError Scanner::error(ErrorClass c, std::string_view message) const {
    ParseError e{c, std::string(message), {}, true, 0, 0};
    position_of(pos_, e.line, e.column);
    return e;
}

ParseError Scanner::peek_error(ErrorClass c, std::string_view message) const {
    ParseError e{c, std::string(message), {}, true, 0, 0};
    position_of(std::min(text_.size(), pos_ + 1), e.line, e.column);
    return e;
}

void Scanner::fix_position(ParseError& e) const {
    if (e.has_position) return;
    e.has_position = true;
    position_of(pos_, e.line, e.column);
}

ParseResult<void> Scanner::enter() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_syntax(msg::recursion_limit));
    return {};
}

ParseResult<void> Scanner::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (at_end()) return std::unexpected(error(ErrorClass::eof, msg::eof_value));
        char got = text_[pos_++];
        if (got != want) return std::unexpected(syntax(msg::expected_ident));
    }
    return {};
}

ParseResult<Number> Scanner::parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        bump();
    }
    if (at_end()) return std::unexpected(error(ErrorClass::eof, msg::eof_value));
    int first = peek();
    bump();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
        if (is_digit(peek())) return std::unexpected(peek_syntax(msg::invalid_number));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            bump();
        }
    } else {
        return std::unexpected(syntax(msg::invalid_number));
    }
    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        bump();
        if (!is_digit(peek())) {
            if (at_end()) return std::unexpected(peek_error(ErrorClass::eof, msg::eof_value));
            return std::unexpected(peek_syntax(msg::invalid_number));
        }
        while (is_digit(peek())) bump();
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        bump();
        if (peek() == '+' || peek() == '-') bump();
        if (at_end()) return std::unexpected(error(ErrorClass::eof, msg::eof_value));
        int c = peek();
        bump();
        if (!is_digit(c)) return std::unexpected(syntax(msg::invalid_number));
        while (is_digit(peek())) bump();
    }
    Number n;
    if (!is_float) {
        if (!negative) {
            n.kind = Number::Kind::u64;
            n.u = significand;
            return n;
        }
        // -0 and magnitudes below -2^63 become floats.
        if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            n.kind = Number::Kind::i64;
            n.i = static_cast<std::int64_t>(0 - significand);
            return n;
        }
        if (significand == 0) {
            n.kind = Number::Kind::f64;
            n.f = -0.0;
            return n;
        }
    }
    std::string_view lexeme = text_.substr(start, pos_ - start);
    double value = 0;
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    if (ec == std::errc::result_out_of_range) {
        std::string copy(lexeme);
        value = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(value)) return std::unexpected(syntax(msg::number_out_of_range));
    n.kind = Number::Kind::f64;
    n.f = value;
    return n;
}

ParseResult<std::uint16_t> Scanner::hex_escape() {
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return std::unexpected(error(ErrorClass::eof, msg::eof_string));
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(k)]));
        if (h < 0) ok = false;
        v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
    }
    pos_ += 4;
    if (!ok) return std::unexpected(syntax(msg::invalid_escape));
    return v;
}

ParseResult<void> Scanner::parse_escape(std::string& out) {
    if (at_end()) return std::unexpected(error(ErrorClass::eof, msg::eof_string));
    char c = text_[pos_++];
    switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return std::unexpected(syntax(msg::invalid_escape));
    }
    auto n1 = hex_escape();
    if (!n1) return std::unexpected(n1.error());
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return std::unexpected(syntax(msg::lone_surrogate));
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
        text::append_utf8(out, static_cast<char32_t>(*n1));
        return {};
    }
    for (char want : {'\\', 'u'}) {
        if (at_end()) return std::unexpected(error(ErrorClass::eof, msg::eof_string));
        bool match = text_[pos_] == want;
        bump();
        if (!match) return std::unexpected(syntax(msg::end_of_hex_escape));
    }
    auto n2 = hex_escape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(syntax(msg::lone_surrogate));
    text::append_utf8(out, ((static_cast<char32_t>(*n1) - 0xD800) << 10 | (static_cast<char32_t>(*n2) - 0xDC00)) + 0x10000);
    return {};
}

ParseResult<void> Scanner::parse_string(std::string& out) {
    out.clear();
    for (;;) {
        std::size_t seg = pos_;
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(text_.substr(seg, pos_ - seg));
        if (at_end()) return std::unexpected(error(ErrorClass::eof, msg::eof_string));
        char c = text_[pos_];
        if (c == '"') {
            bump();
            if (!is_valid_utf8(out)) return std::unexpected(syntax(msg::invalid_code_point));
            return {};
        }
        bump();
        if (c != '\\') return std::unexpected(syntax(msg::control_character));
        auto r = parse_escape(out);
        if (!r) return r;
    }
}

}  // namespace korvane::platform::json
