#include "type_inference/csv_column.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace korvane::type_inference {
namespace {

std::string infer(std::initializer_list<const char*> values) {
    CsvColumnInference inf;
    for (const char* v : values) inf.observe(v);
    return inf.result().arrow_name();
}

TEST(CsvColumnInference, DecidesTheColumnTypeWithoutRounding) {
    struct Case {
        std::initializer_list<const char*> values;
        const char* type;
    };
    const Case cases[] = {
        {{"", ""}, "Null"},
        {{"1", "", "-2", "007"}, "Int64"},
        {{"true", "FALSE"}, "Boolean"},
        {{"1", "true"}, "Utf8"},
        {{"1", "2.5", "1e3"}, "Float64"},
        {{"NaN", "1.5", "-inf"}, "Float64"},
        {{"9223372036854775807"}, "Int64"},
        {{"9223372036854775808"}, "Utf8"},
        {{"-9223372036854775809", "1"}, "Utf8"},
        {{"1.5", "9007199254740993"}, "Decimal128(17, 1)"},
        {{"12345678901234567890.123456789"}, "Decimal128(29, 9)"},
        {{"0.30000000000000004"}, "Float64"},
        {{"1.00000000000000000001", "1e5"}, "Utf8"},
        {{"123456789012345678901234567890.123456789"}, "Utf8"},
        {{"+5"}, "Utf8"},
        {{"0x10"}, "Utf8"},
        {{"1_000"}, "Utf8"},
        {{" 5"}, "Utf8"},
        {{"2024-01-31", "2024-02-29"}, "Date32"},
        {{"2023-02-29"}, "Utf8"},
        {{"2024-01-01", "2024-01-01 10:00:00"}, "Timestamp(Second, None)"},
        {{"2024-01-01T10:00:00.5Z"}, "Timestamp(Millisecond, None)"},
        {{"2024-01-01 10:00:00.123456+02:00"}, "Timestamp(Microsecond, None)"},
        {{"2024-01-01T10:00:00.123456789"}, "Timestamp(Nanosecond, None)"},
        {{"2024-01-01T10:00:00 UTC"}, "Utf8"},
        {{"2024-01-01T25:00:00"}, "Utf8"},
    };
    for (const auto& c : cases) EXPECT_EQ(infer(c.values), c.type) << *c.values.begin();
}

TEST(CsvColumnInference, ArrowNamesReadBack) {
    for (const char* n : {"Int64", "Float64", "Boolean", "Date32", "Utf8", "Decimal128(20, 2)",
                          "Timestamp(Microsecond, None)", "Timestamp(Nanosecond, None)"}) {
        auto t = csv_type_from_arrow_name(n);
        ASSERT_TRUE(t) << n;
        EXPECT_EQ(t->arrow_name(), n);
    }
    EXPECT_FALSE(csv_type_from_arrow_name("Decimal128(40, 2)"));
    EXPECT_FALSE(csv_type_from_arrow_name("Int32"));
}

TEST(CsvStrictReaders, RefuseWhatALenientCastWouldAccept) {
    EXPECT_EQ(read_csv_int64("-42"), -42);
    for (const char* bad : {"2.5", "0x10", "1_000", " 5", "+5", "9223372036854775808", ""})
        EXPECT_FALSE(read_csv_int64(bad)) << bad;
    EXPECT_EQ(read_csv_float64("2.5"), 2.5);
    EXPECT_TRUE(std::isnan(*read_csv_float64("NaN")));
    EXPECT_FALSE(read_csv_float64("9007199254740993"));
    EXPECT_FALSE(read_csv_float64("1,5"));
    EXPECT_EQ(read_csv_decimal("-012.50", 5, 2), "-12.50");
    EXPECT_EQ(read_csv_decimal(".5", 3, 1), "0.5");
    EXPECT_FALSE(read_csv_decimal("1.234", 5, 2));
    EXPECT_FALSE(read_csv_decimal("1234.5", 5, 2));
    EXPECT_EQ(read_csv_bool("TRUE"), true);
    EXPECT_FALSE(read_csv_bool("yes"));
    EXPECT_EQ(read_csv_date("1970-01-02"), 1);
    EXPECT_FALSE(read_csv_date("2024-02-30"));
    // The offset is applied, never dropped.
    EXPECT_EQ(read_csv_timestamp("1970-01-01T02:00:00+02:00", TimeUnit::Microsecond), 0);
    EXPECT_EQ(read_csv_timestamp("1970-01-01", TimeUnit::Second), 0);
    EXPECT_EQ(read_csv_timestamp("1970-01-01 00:00:01.5", TimeUnit::Millisecond), 1'500'000);
    EXPECT_FALSE(read_csv_timestamp("1970-01-01 00:00:01.5", TimeUnit::Second));
    EXPECT_EQ(read_csv_timestamp("1970-01-01 00:00:01.000000001", TimeUnit::Nanosecond), 1'000'000'001);
}

}  // namespace
}  // namespace korvane::type_inference
