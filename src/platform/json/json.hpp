// JSON text: a single-pass reader with the system's error texts and positions, generic values
// (nlohmann::json, objects in ascending key order), shortest round-trip floats and the writer.
// Depends on platform/base and nlohmann-json only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/scanner.hpp"

namespace korvane::platform::json {

using Value = nlohmann::json;

// Reads one value at the cursor (white space before it is skipped); a repeated key keeps its
// last value. Arrays and objects count towards the scanner's depth limit.
ParseResult<Value> read_value(Scanner& s);

// Reads a whole text as one value; anything but white space after it is "trailing characters".
ParseResult<Value> parse_value(std::string_view text);
// Same, with the failure as an Error whose message is the full text.
Result<Value> parse(std::string_view text);

// Shortest digits that read back as the same double, in the system's layout:
// 1.0, 12.5, 0.001, 1e16, 1.5e300, 1e-7, -0.0. Non-finite values give "NaN", "inf", "-inf".
std::string format_f64(double v);
// Plain decimal layout without exponent, integral values keeping ".0" (1e16 -> "10000000000000000.0").
std::string format_f64_plain(double v);

// Appends `s` as a JSON string literal.
void append_quoted(std::string& out, std::string_view s);

// What a writer does with a string or key that is not UTF-8: pass its bytes on, or replace each
// ill-formed part with U+FFFD (text from users and peers on its way into logs and requests).
enum class BadUtf8 : std::uint8_t { keep, replace };

// Streaming JSON text writer, compact or pretty (two-space indent, ": " after keys).
class Writer {
public:
    explicit Writer(bool pretty = false, BadUtf8 bad_utf8 = BadUtf8::keep) : pretty_(pretty), bad_utf8_(bad_utf8) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void unsigned_integer(std::uint64_t v);
    // Non-finite values are written as null.
    void number(double v);
    void string(std::string_view s);
    // A generic value; object keys come out in ascending byte order.
    void value(const Value& v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);
    void quoted(std::string_view s);

    bool pretty_;
    BadUtf8 bad_utf8_;
    std::string out_;
    struct Frame {
        bool first = true;
    };
    std::vector<Frame> stack_;
    bool after_key_ = false;
};

// Writes a generic value as compact text, or pretty with two-space indentation.
std::string to_text(const Value& v, BadUtf8 bad_utf8 = BadUtf8::keep);
std::string to_pretty_text(const Value& v);

}  // namespace korvane::platform::json
