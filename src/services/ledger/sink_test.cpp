#include "services/ledger/sink.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvane::ledger {
namespace {

using platform::json::Value;

Value parse(std::string_view text) { return *platform::json::parse(text); }

TEST(SinkText, FloatsAndValuesAsCellText) {
    struct Case {
        std::string json;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"null", ""},
             {"true", "true"},
             {"5", "5"},
             {"-7", "-7"},
             {"2.50", "2.5"},
             {"2.0", "2.0"},
             {"-0.0", "-0.0"},
             {"0.1", "0.1"},
             {"0.00001", "0.00001"},
             {"0.000001", "1e-6"},
             {"1.5e-7", "1.5e-7"},
             {"1e16", "1e+16"},
             {"123456789012345.5", "123456789012345.5"},
             {"\"x\"", "x"},
             {"\"\"", ""},
             {"[1,2]", "[1,2]"},
             {R"({"b":1,"a":"q\"\u0001\n"})", R"({"a":"q\"\u0001\n","b":1})"},
         }) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_value_to_text(parse(c.json)), c.text);
    }
}

TEST(SinkText, EventByteEstimates) {
    struct Case {
        std::string json;
        std::uint64_t bytes;
    };
    for (const auto& c : std::vector<Case>{
             {"{}", 16}, {R"({"a":null})", 21}, {R"({"ab":false})", 23}, {R"({"n":12.5})", 21},
             {R"({"s":"héllo"})", 23}, {R"({"a":[1,2]})", 22}}) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(estimate_event_bytes(parse(c.json)), c.bytes);
    }
}

// One column of a batch over single-key events, as (valid, text form) per row.
std::vector<std::string> cells(const RecordBatch& b, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& c : b.columns) {
        if (c.field.name != name) continue;
        for (std::size_t r = 0; r < b.rows; ++r) {
            if (!c.valid[r]) {
                out.push_back("null");
                continue;
            }
            switch (c.field.type) {
                case ColumnType::int64: out.push_back(std::to_string(c.i64[r])); break;
                case ColumnType::float64: out.push_back(ledger_float_text(c.f64[r])); break;
                case ColumnType::boolean: out.push_back(c.boolean[r] ? "true" : "false"); break;
                case ColumnType::utf8: out.push_back("'" + c.text[r] + "'"); break;
            }
        }
    }
    return out;
}

TEST(SinkBatch, ColumnsTypesAndCellsFollowTheEventsAndFieldTypes) {
    std::map<std::string, LedgerFieldType> types{
        {"i", LedgerFieldType::i64}, {"f", LedgerFieldType::f64}, {"b", LedgerFieldType::boolean}, {"never", LedgerFieldType::i64}};
    struct Case {
        std::string field;
        std::vector<std::string> values;  // JSON
        std::vector<std::string> cells;
    };
    for (const auto& c : std::vector<Case>{
             {"ts",
              {"42", "\" 42 \"", "\"+5\"", "\"-0\"", "\"\"", "\"1.7e12\"", "42.0", "18446744073709551615", "true"},
              {"42", "42", "5", "0", "null", "null", "null", "null", "null"}},
             {"i", {"-5", "3.0", "\"3\"", "9223372036854775807", "9223372036854775808"}, {"-5", "null", "null", "9223372036854775807", "null"}},
             {"f", {"2", "18446744073709551615", "\"2.5\"", "false"}, {"2.0", "1.8446744073709552e+19", "null", "null"}},
             {"b", {"true", "\"true\"", "1"}, {"true", "null", "null"}},
             {"u", {"null", "true", "5", "2.50", "\"x\"", "{\"b\":1,\"a\":2}", "\"\""}, {"null", "'true'", "'5'", "'2.5'", "'x'", "'{\"a\":2,\"b\":1}'", "''"}},
         }) {
        SCOPED_TRACE(c.field);
        std::vector<Value> events;
        for (const auto& v : c.values) events.push_back(Value{{c.field, parse(v)}});
        EXPECT_EQ(cells(build_record_batch(events, "ts", types), c.field), c.cells);
    }

    std::vector<Value> events{parse(R"({"b":true,"A":"x"})"), parse(R"({"Zeta":1})"), Value::object()};
    RecordBatch b = build_record_batch(events, "ts", types);
    std::vector<std::string> names;
    for (const auto& c : b.columns) names.push_back(c.field.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Zeta", "b", "ts"}));
    EXPECT_EQ(b.rows, 3u);
    EXPECT_EQ(cells(b, "ts"), (std::vector<std::string>{"null", "null", "null"}));
    EXPECT_EQ(cells(b, "A"), (std::vector<std::string>{"'x'", "null", "null"}));
    auto empty = build_record_batch({}, "ts", types);
    EXPECT_EQ(empty.rows, 0u);
    ASSERT_EQ(empty.columns.size(), 1u);
    EXPECT_EQ(empty.columns[0].field.type, ColumnType::int64);
}

TEST(SinkStats, RenderedStatistics) {
    auto batch_of = [](std::vector<Value> events, std::map<std::string, LedgerFieldType> types) {
        return build_record_batch(events, "ts", types);
    };
    {
        FileStatsAccumulator s;
        EXPECT_EQ(column_stats_values(s), std::nullopt);
        delta_stats_from_parquet(s, batch_of({}, {}));
        EXPECT_EQ(column_stats_values(s), std::nullopt);
    }
    {
        FileStatsAccumulator s;
        delta_stats_from_parquet(s, batch_of({parse(R"({"a":5,"s":"b"})"), parse(R"({"a":null,"s":"a"})"),
                                              parse(R"({"a":2,"s":null})")},
                                             {{"a", LedgerFieldType::i64}}));
        EXPECT_EQ(column_stats_values(s),
                  R"({"maxValues":{"a":5,"s":"b"},"minValues":{"a":2,"s":"a"},"nullCount":{"a":1,"s":1,"ts":3},"numRecords":3})");
    }
    {
        // Two batches fold into one accumulator; a later type of another kind keeps the first values.
        FileStatsAccumulator s;
        delta_stats_from_parquet(s, batch_of({parse(R"({"n":3})"), parse(R"({"n":9})")}, {{"n", LedgerFieldType::i64}}));
        delta_stats_from_parquet(s, batch_of({parse(R"({"n":1})"), parse(R"({"n":4})")}, {{"n", LedgerFieldType::i64}}));
        delta_stats_from_parquet(s, batch_of({parse(R"({"n":"zz"})")}, {}));
        EXPECT_EQ(column_stats_values(s), R"({"maxValues":{"n":9},"minValues":{"n":1},"nullCount":{"n":0,"ts":5},"numRecords":5})");
    }
    {
        FileStatsAccumulator s;
        delta_stats_from_parquet(s, batch_of({parse(R"({"f":2.0,"B":true,"_x":"t"})"), parse(R"({"f":1e16,"B":false})")},
                                             {{"f", LedgerFieldType::f64}, {"B", LedgerFieldType::boolean}}));
        EXPECT_EQ(column_stats_values(s),
                  R"({"maxValues":{"B":true,"_x":"t","f":1e+16},"minValues":{"B":false,"_x":"t","f":2.0},"nullCount":{"B":0,"_x":1,"f":0,"ts":2},"numRecords":2})");
    }
    {
        // NaN is the largest float and is dropped; infinity renders as null.
        RecordBatch b = batch_of({parse(R"({"f":1.5})"), parse(R"({"f":2})"), parse(R"({"f":3})")}, {{"f", LedgerFieldType::f64}});
        b.columns[0].f64[1] = std::numeric_limits<double>::infinity();
        FileStatsAccumulator with_nan, with_inf;
        delta_stats_from_parquet(with_inf, b);
        b.columns[0].f64[2] = std::numeric_limits<double>::quiet_NaN();
        delta_stats_from_parquet(with_nan, b);
        EXPECT_THAT(*column_stats_values(with_inf), ::testing::HasSubstr(R"("maxValues":{"f":null})"));
        EXPECT_THAT(*column_stats_values(with_nan), ::testing::HasSubstr(R"("maxValues":{},"minValues":{"f":1.5})"));
    }
}

TEST(SinkNames, PartStemsAndDirectories) {
    EXPECT_EQ(part_stem(1, 1700000000000, 1700000005000, "ab"), "part-00000001-1700000000000-1700000005000-ab");
    EXPECT_EQ(part_stem(1, std::nullopt, 5, "ab"), "part-00000001-ab");
    EXPECT_EQ(part_stem(1, -5, 10, "ab"), "part-00000001--5-10-ab");
    EXPECT_EQ(part_stem(123456789, 1, 2, "ab"), "part-123456789-1-2-ab");
    SlotKey k{"s", "all", "2024-05-01", 7, PartitionOrder::bucket_date};
    EXPECT_EQ(slot_table_dir("/r", k), std::filesystem::path("/r/schema=s/all"));
}

}  // namespace
}  // namespace korvane::ledger
