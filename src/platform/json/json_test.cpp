#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace korvane::platform::json {
namespace {

TEST(FloatFormat, Layouts) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {12.5, "12.5"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.001, "0.001"},
        {0.00001, "0.00001"},
        {0.000025, "0.000025"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1234567890123456.7, "1234567890123456.8"},
        {-12345.678, "-12345.678"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {9007199254740993.0, "9007199254740992.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
    EXPECT_EQ(format_f64(std::nan("")), "NaN");
    EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(format_f64_plain(1e16), "10000000000000000.0");
    EXPECT_EQ(format_f64_plain(1.5), "1.5");
    EXPECT_EQ(format_f64_plain(1e-7), "0.0000001");
}

TEST(FloatFormat, RoundTripsRandomDoubles) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        std::string text = format_f64(v);
        double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
        // The text reads back through our own reader as a float too.
        auto parsed = parse_value(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        ASSERT_TRUE(parsed->is_number_float()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()), std::bit_cast<std::uint64_t>(v)) << text;
    }
    std::uniform_real_distribution<double> small(-1000, 1000);
    for (int i = 0; i < 50000; ++i) {
        double v = small(rng);
        std::string text = format_f64(v);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(Parse, SyntaxErrors) {
    struct Case {
        const char* text;
        const char* message;
        ErrorClass category;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0", ErrorClass::eof},
        {"   x", "expected value at line 1 column 4", ErrorClass::syntax},
        {"[1,2", "EOF while parsing a list at line 1 column 4", ErrorClass::eof},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6", ErrorClass::eof},
        {"\"abc", "EOF while parsing a string at line 1 column 4", ErrorClass::eof},
        {"{\"a\" 1}", "expected `:` at line 1 column 6", ErrorClass::syntax},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", ErrorClass::syntax},
        {"[1 2]", "expected `,` or `]` at line 1 column 4", ErrorClass::syntax},
        {"{1:2}", "key must be a string at line 1 column 2", ErrorClass::syntax},
        {"[1,]", "trailing comma at line 1 column 4", ErrorClass::syntax},
        {"{\"a\":1,}", "trailing comma at line 1 column 8", ErrorClass::syntax},
        {"1 2", "trailing characters at line 1 column 3", ErrorClass::syntax},
        {"\"\\q\"", "invalid escape at line 1 column 3", ErrorClass::syntax},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7", ErrorClass::syntax},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", ErrorClass::syntax},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13", ErrorClass::syntax},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", ErrorClass::syntax},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3", ErrorClass::syntax},
        {"01", "invalid number at line 1 column 2", ErrorClass::syntax},
        {"-x", "invalid number at line 1 column 2", ErrorClass::syntax},
        {"1.x", "invalid number at line 1 column 3", ErrorClass::syntax},
        {"1e400", "number out of range at line 1 column 5", ErrorClass::syntax},
        {"nul", "EOF while parsing a value at line 1 column 3", ErrorClass::eof},
        {"nulx", "expected ident at line 1 column 4", ErrorClass::syntax},
        {"[\n  1,\n  x]", "expected value at line 3 column 3", ErrorClass::syntax},
    };
    for (const auto& c : cases) {
        auto r = parse_value(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.message) << c.text;
        EXPECT_EQ(r.error().category, c.category) << c.text;
    }
}

TEST(Parse, NestingLimit) {
    auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    EXPECT_TRUE(parse_value(nested(127)).has_value());
    auto r = parse_value(nested(128));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(Parse, Values) {
    auto v = parse_value(R"({"b": [1, -2, 1.5, 18446744073709551615, -0], "a": {"x": null, "x": true}, "s": "\u00e9\ud83d\ude00\n"})");
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*v)["b"][1].is_number_integer());
    EXPECT_TRUE((*v)["b"][2].is_number_float());
    EXPECT_EQ((*v)["b"][3].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE((*v)["b"][4].is_number_float());  // -0 is not an integer
    EXPECT_EQ((*v)["a"]["x"], true);              // a repeated key keeps its last value
    EXPECT_EQ((*v)["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n");
    // Integers beyond 64 bits become floats.
    auto big = parse_value("18446744073709551616");
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(big->is_number_float());
}

TEST(Write, CompactAndPretty) {
    auto v = parse_value(R"({"z": [1, 2.0, {"k": "a\"b\\c\u0001\n"}], "a": {}, "m": [], "f": 1e16, "n": -0.0})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_text(*v), R"({"a":{},"f":1e16,"m":[],"n":-0.0,"z":[1,2.0,{"k":"a\"b\\c\u0001\n"}]})");
    EXPECT_EQ(to_pretty_text(*v),
              "{\n"
              "  \"a\": {},\n"
              "  \"f\": 1e16,\n"
              "  \"m\": [],\n"
              "  \"n\": -0.0,\n"
              "  \"z\": [\n"
              "    1,\n"
              "    2.0,\n"
              "    {\n"
              "      \"k\": \"a\\\"b\\\\c\\u0001\\n\"\n"
              "    }\n"
              "  ]\n"
              "}");
    Value odd = {{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(to_text(odd), R"({"inf":null,"nan":null})");
    // Keys in ascending byte order, not by code point order of a locale.
    Value keys = {{"\xc3\xa9", 1}, {"z", 2}, {"A", 3}};
    EXPECT_EQ(to_text(keys), "{\"A\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(Write, BadUtf8IsKeptOrReplacedAsAsked) {
    const Value v = {{"k\xff", "a\xe2\x82" "b"}, {"ok", "caf\xc3\xa9"}};
    EXPECT_EQ(to_text(v), "{\"k\xff\":\"a\xe2\x82" "b\",\"ok\":\"caf\xc3\xa9\"}");
    EXPECT_EQ(to_text(v, BadUtf8::replace), "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd" "b\",\"ok\":\"caf\xc3\xa9\"}");
    Writer w(true, BadUtf8::replace);
    w.begin_array();
    w.string("\xc0\xaf");  // an overlong form: two ill-formed bytes
    w.end_array();
    EXPECT_EQ(w.text(), "[\n  \"\xef\xbf\xbd\xef\xbf\xbd\"\n]");
}

TEST(DebugQuote, EscapesLikeTheMessages) {
    EXPECT_EQ(debug_quote("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u{1}")");
    EXPECT_EQ(debug_quote("caf\xc3\xa9 '"), "\"caf\xc3\xa9 '\"");
}

}  // namespace
}  // namespace korvane::platform::json
