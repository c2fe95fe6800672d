#include "type_inference/value_type.hpp"

#include <gtest/gtest.h>

namespace korvane::type_inference {
namespace {

TEST(InferValueType, ClassifiesByTheFirstMatchingShape) {
    struct Case {
        const char* value;
        const char* display;
    };
    const Case cases[] = {
        {"  2024-03-01  ", "Date32 (ISO-8601)"},
        {"2024-3-1", "Utf8"},
        {"2024-13-45", "Date32 (ISO-8601)"},
        {"12/31/2024", "Date32 (MM/DD/YYYY)"},
        {"31/12/2024", "Date32 (DD/MM/YYYY)"},
        {"05/06/2024", "Date32 (MM/DD/YYYY)"},
        {"13/13/2024", "Utf8"},
        {"1/2/2024", "Utf8"},
        {"ab.cd.efgh", "Date32 (DD.MM.YYYY)"},
        {"2024-01-15T10:30:00Z", "Timestamp (RFC-3339)"},
        {"2024-01-15T10:30:00", "Utf8"},
        {"2024-01-15 10:30:00", "Timestamp (YYYY-MM-DD HH:MM:SS)"},
        {"2024-01-15 10:30:00.123+02:00", "Timestamp (YYYY-MM-DD HH:MM:SS)"},
        {"1500000000", "Date32 (Unix seconds)"},
        {"1500000000000", "Date32 (Unix milliseconds)"},
        {"999999999", "Int64"},
        {"2100000001", "Int64"},
        {"Yes", "Boolean"},
        {"N", "Boolean"},
        {"TRUE", "Boolean"},
        {"0", "Int64"},
        {"1", "Int64"},
        {"-17", "Int64"},
        {"+17", "Int64"},
        {"9223372036854775808", "Utf8"},
        {"1e5", "Float64"},
        {".5", "Float64"},
        {"5.", "Float64"},
        {"1,5", "Utf8"},
        {"NaN", "Utf8"},
        {"", "Null (all empty)"},
        {"   ", "Null (all empty)"},
        {"\xc3\xa9\xc3\xa9-01-0101", "Utf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_value_type(c.value).display(), c.display) << c.value;
}

TEST(InferValueType, MixedDisplayAndEquality) {
    auto m = InferredType::mixed(InferredType::integer(), 3);
    EXPECT_EQ(m.display(), "MIXED (Int64 + 3 violations)");
    auto copy = m;
    EXPECT_EQ(copy, m);
    EXPECT_FALSE(InferredType::date(DateFormat::Iso8601) == InferredType::date(DateFormat::MonthDayYear));
}

std::vector<std::optional<std::string>> col(std::initializer_list<const char*> v) {
    std::vector<std::optional<std::string>> out;
    for (const char* s : v) out.push_back(s ? std::optional<std::string>(s) : std::nullopt);
    return out;
}

TEST(NormalizeLocaleNumbers, PicksTheFirstConventionThatFitsTheWholeColumn) {
    struct Case {
        std::vector<std::optional<std::string>> in;
        std::optional<std::vector<std::optional<std::string>>> out;
        bool fraction;
    };
    const Case cases[] = {
        {col({"1 234", "17", nullptr}), col({"1234", "17", nullptr}), false},
        {col({"1\xc2\xa0" "234,5"}), col({"1234.5"}), true},
        {col({"1,234.5", "2"}), col({"1234.5", "2"}), true},
        {col({"1.234.567,8"}), col({"1234567.8"}), true},
        {col({"1,234", "5,678,901"}), col({"1234", "5678901"}), false},
        {col({"-1,234.5", "+3"}), col({"-1234.5", "3"}), true},
        {col({"1,234"}), std::nullopt, false},
        {col({"12"}), std::nullopt, false},
        {col({"-"}), std::nullopt, false},
        {col({"12,5"}), std::nullopt, false},
        {col({"1,234.5", "x"}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = normalize_locale_numbers(c.in);
        ASSERT_EQ(r.has_value(), c.out.has_value()) << (c.in[0] ? *c.in[0] : "");
        if (!r) continue;
        EXPECT_EQ(r->values, *c.out);
        EXPECT_EQ(r->has_fraction, c.fraction);
    }
}

TEST(StripGroupSeparators, RequiresThreeDigitGroups) {
    EXPECT_EQ(strip_group_separators("1,234", ','), std::make_optional(std::make_pair(std::string("1234"), std::size_t(2))));
    EXPECT_EQ(strip_group_separators("1,234,567", ',')->second, 3u);
    for (const char* bad : {"1234", ",234", "1,23", "1234,567"}) EXPECT_FALSE(strip_group_separators(bad, ',')) << bad;
}

TEST(ColumnTypeNames, FoldsValuesPerColumn) {
    std::vector<std::vector<std::optional<std::string>>> rows = {
        {"2024-01-01", "01/02/2024", "1", "1", "true", "yes", std::nullopt, "2024-01-01 10:00:00", "1 234"},
        {"01/02/2024", "2024-01-01", "2.5", "x", "FALSE", "no", std::nullopt, "2024-01-02 10:00:00", "5"},
    };
    EXPECT_EQ(infer_column_type_names(rows, 0, 10),
              (std::vector<std::string>{"date", "text", "float", "text", "bool", "text", "text", "timestamp", "int", "text"}));
    EXPECT_EQ(column_type_names(rows, 2, std::vector<std::string>{"x"}), std::vector<std::string>{"x"});
}

TEST(DescribeValueKind, UsesTheProfilingWords) {
    EXPECT_FALSE(describe_value_kind("  "));
    EXPECT_EQ(describe_value_kind("12")->kind, "integer");
    EXPECT_EQ(describe_value_kind("1.5")->kind, "number");
    EXPECT_EQ(describe_value_kind("no")->kind, "boolean");
    EXPECT_EQ(describe_value_kind("1500000000")->format, "Unix seconds");
    EXPECT_EQ(describe_value_kind("abc")->kind, "string");
}

}  // namespace
}  // namespace korvane::type_inference
