#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::platform::json {

// What kind of failure a read ended with: the HTTP layer answers syntax and EOF failures
// differently from values that are well-formed but refused.
enum class ErrorClass { syntax, eof, data };

// One read failure: "{path}: {message} at line {line} column {column}".
struct ParseError {
    ErrorClass category = ErrorClass::syntax;
    std::string message;
    std::string path;          // empty: no path
    bool has_position = false;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string text() const;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// A JSON number as read: integers that fit stay integers, anything else is a double.
struct Number {
    enum class Kind : std::uint8_t { i64, u64, f64 };
    Kind kind = Kind::u64;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
};

// Standard error texts of the reader.
namespace msg {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// Single-pass reader of JSON text over bytes. Positions are 1-based lines and byte columns;
// `position()` is where the last consumed byte is, `peek_position()` the byte after it.
class Scanner {
public:
    static constexpr int kDepthLimit = 128;

    explicit Scanner(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t index() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    // Next byte, or -1 at the end.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void bump() { ++pos_; }
    // Skips JSON white space and returns the next byte (-1 at the end).
    int skip_ws();

    void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
    ParseError error(ErrorClass c, std::string_view message) const;       // at position()
    ParseError peek_error(ErrorClass c, std::string_view message) const;  // at peek_position()
    ParseError syntax(std::string_view m) const { return error(ErrorClass::syntax, m); }
    ParseError peek_syntax(std::string_view m) const { return peek_error(ErrorClass::syntax, m); }
    // Sets the current position on an error that has none yet.
    void fix_position(ParseError& e) const;

    // Depth accounting for arrays and objects: call before consuming '[' or '{'.
    ParseResult<void> enter();
    void leave() { ++remaining_depth_; }

    // The rest of an identifier whose first byte is consumed ("ull", "rue", "alse").
    ParseResult<void> parse_ident(std::string_view rest);
    // A number starting at the cursor ('-' or a digit).
    ParseResult<Number> parse_number();
    // A string whose opening quote is consumed; escapes are decoded and UTF-8 checked.
    ParseResult<void> parse_string(std::string& out);
    // Skips one value with every check a reader makes (UTF-8, escapes, number range, nesting
    // depth), so that an ignored value is refused where a read one would be.
    ParseResult<void> skip_value();

private:
    ParseResult<void> parse_escape(std::string& out);
    ParseResult<std::uint16_t> hex_escape();

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kDepthLimit;
};

// Text of a found value in messages: "string \"x\"" with the string escaped for display.
std::string debug_quote(std::string_view s);

}  // namespace korvane::platform::json
