#include "services/browse/core/value_contract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::browse {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(ValueContract, ExactSetValueCompatible) {
    const std::string list_utf8 = R"(List(Field { name: "item", data_type: Utf8, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} }))";
    const std::string list_int = R"(List(Field { data_type: Int64, nullable: true }))";
    struct Case {
        std::string value;  // JSON text
        std::string dtype;
        bool fits;
    } cases[] = {
        {"127", "Int8", true},
        {"128", "Int8", false},
        {"-128", "Int8", true},
        {"-129", "Int8", false},
        {"-1", "UInt8", false},
        {"2.5", "Int64", false},
        {"1.0", "Int8", true},
        {R"("1e2")", "Int8", true},
        {"9223372036854775807", "Int64", true},
        {R"("9223372036854775808")", "Int64", false},
        {R"("-9223372036854775808")", "Int64", true},
        {"18446744073709551615", "UInt64", true},
        {R"("18446744073709551616")", "UInt64", false},
        {R"("12.34")", "Decimal128(4, 2)", true},
        {R"("12.345")", "Decimal128(4, 2)", false},
        {R"("123.4")", "Decimal128(4, 2)", false},
        {R"("12300")", "Decimal128(5, -2)", true},
        {R"("12350")", "Decimal128(5, -2)", false},
        {R"("123.5")", "Decimal128(5, -2)", false},
        {R"("99999999999999999999999999999999999999")", "Decimal128(38, 0)", true},
        {R"("999999999999999999999999999999999999999")", "Decimal128(38, 0)", false},
        {R"("-0.000")", "Decimal128(1, 0)", true},
        {R"("1")", "Decimal128(0, 0)", false},
        {R"("1")", "Decimal32(10, 0)", false},
        {R"("1")", "Decimal128(2, 3)", false},
        {"null", "Decimal128(0, 0)", true},
        {"null", "Int8", true},
        {"[1]", "Utf8", false},
        {R"({"a":1})", "Int64", false},
        {R"("alpha")", list_utf8, true},
        {"5", list_int, true},
        {R"("x")", list_int, false},
        {R"("x")", "List(Int64)", false},
        {R"("2026-07-10")", "Date32", true},
        {R"("2026-07-11T08:00:00Z")", "Date32", true},
        {R"("2026-07-11 08:00:00")", "Date32", true},
        {R"("2026-7-1")", "Date32", true},
        {R"("2026-07-11T")", "Date32", false},
        {R"("2026-07-11 garbage")", "Date32", false},
        {R"("2026-13-01")", "Date32", false},
        {R"("2026-02-29")", "Date32", false},
        {R"("not-a-date")", "Date32", false},
        {R"("2026-07-11T08:00:00+03:00")", "Timestamp(Millisecond, None)", true},
        {R"("2026-07-11T08:00:00.123456789")", "Timestamp(Second, Some(\"Europe/Berlin\"))", true},
        {R"("2026-07-10")", "Timestamp(Millisecond, None)", false},
        {R"("2026-07-11T08:00:00Z")", "Timestamp(Millisecond, Some(\"\"))", false},
        {R"("2026-07-11T08:00:00Z")", "Timestamp(Millisecond, Some(\"Bad Zone\"))", false},
        {R"("2026-07-11T08:00:00Z")", "Timestamp(Minute, None)", false},
        {R"(" TRUE ")", "Boolean", true},
        {R"("yes")", "Boolean", false},
        {"true", "Boolean", true},
        {R"("65504")", "Float16", true},
        {R"("65504.5")", "Float16", false},
        {R"("3.5e38")", "Float32", false},
        {R"("1e-50")", "Float32", true},
        {R"("1e200")", "Float64", true},
        {R"("1e308")", "Float64", false},  // past the canonical literal's 256 characters
        {R"("NaN")", "Float64", false},
        {R"("inf")", "Float64", false},
        {R"("anything")", "Utf8", true},
        {R"("1")", "Interval(DayTime)", false},
        {R"("1")", "Duration(Second)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(exact_set_value_compatible(parse(c.value), c.dtype), c.fits) << c.value << " " << c.dtype;
}

TEST(ValueContract, CanonicalNumericLiteral) {
    struct Case {
        std::string raw;
        std::optional<std::string> want;
    } cases[] = {
        {"+1.50", "1.5"},
        {"-0012.3400", "-12.34"},
        {"1e3", "1000"},
        {"1.5E-3", "0.0015"},
        {".5", "0.5"},
        {"5.", "5"},
        {" -0 ", "0"},
        {"0.000", "0"},
        {"0e9", "0"},
        {"-0.50", "-0.5"},
        {"1e255", "1" + std::string(255, '0')},
        {"-1e255", std::nullopt},
        {"1e256", std::nullopt},
        {"1e999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e2e3", std::nullopt},
        {"1_000", std::nullopt},
        {"0x1A", std::nullopt},
        {"1e-300", std::nullopt},
        {".", std::nullopt},
        {std::string(129, '1'), std::nullopt},
        {std::string(128, '1'), std::string(128, '1')},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_numeric_literal(c.raw), c.want) << c.raw;
}

TEST(ValueContract, ScalarSqlLiteral) {
    struct Case {
        std::string raw;
        std::string dtype;
        std::optional<std::string> want;
    } cases[] = {
        {"it's", "Utf8", "'it''s'"},
        {" x ", "LargeUtf8", "' x '"},
        {"true", "Boolean", "TRUE"},
        {"false", "Boolean", "FALSE"},
        {" true", "Boolean", std::nullopt},
        {"TRUE", "Boolean", std::nullopt},
        {"2026-07-01", "Date32", "arrow_cast('2026-07-01', 'Date32')"},
        {"2026-7-1", "Date32", std::nullopt},
        {"1e3", "Int32", "arrow_cast('1000', 'Int32')"},
        {"18446744073709551615", "UInt64", "arrow_cast('18446744073709551615', 'UInt64')"},
        {"18446744073709551616", "UInt64", std::nullopt},
        {"12.30", "Decimal128(4, 2)", "arrow_cast('12.3', 'Decimal128(4, 2)')"},
        {"12.345", "Decimal128(4, 2)", std::nullopt},
        {"1", "Int64 ", std::nullopt},
        {"1", "Decimal128(4, 2))", std::nullopt},
        {"2026-07-11T08:00:00Z", "Timestamp(Millisecond, None)", std::nullopt},
        {"1", "List(Int64)", std::nullopt},
        {"1", "Binary", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scalar_sql_literal(c.raw, c.dtype), c.want) << c.raw << " " << c.dtype;
}

TEST(ValueContract, NumericTargetParse) {
    using K = NumericTarget::Kind;
    struct Case {
        std::string dtype;
        std::optional<NumericTarget> want;
    } cases[] = {
        {"Int8", NumericTarget{K::signed_int, 8}},
        {"UInt64", NumericTarget{K::unsigned_int, 64}},
        {"Float16", NumericTarget{K::floating, 16}},
        {"Int64, nullable: true }", NumericTarget{K::signed_int, 64}},
        {"Int640", std::nullopt},
        {"Decimal128(38, 10)", NumericTarget{K::decimal, 0, 38, 10}},
        {"Decimal256(76, -5)", NumericTarget{K::decimal, 0, 76, -5}},
        {"Decimal128(39, 0)", std::nullopt},
        {"Decimal64(18, 19)", std::nullopt},
        {"Decimal128(4, 2", std::nullopt},
        {"Decimal128(4 2)", std::nullopt},
        {"Utf8", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(NumericTarget::parse(c.dtype), c.want) << c.dtype;
}

TEST(ValueContract, EffectiveDtype) {
    EXPECT_EQ(effective_dtype(" Int64 "), "Int64");
    EXPECT_EQ(effective_dtype("List(Utf8)"), "Utf8");
    EXPECT_EQ(effective_dtype("LargeList(Int32)"), "Int32");
    EXPECT_EQ(effective_dtype("List(List(Int32))"), "List(Int32)");
    EXPECT_EQ(effective_dtype(R"(List(Field { name: "item", data_type: Timestamp(Millisecond, None), nullable: true }))"),
              "Timestamp(Millisecond, None)");
    EXPECT_EQ(effective_dtype("List(Field { weird })"), "List(Field { weird })");
}

}  // namespace
}  // namespace korvane::browse
