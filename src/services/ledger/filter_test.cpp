#include "services/ledger/filter.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/sql/context.hpp"

namespace korvane::ledger {
namespace {

namespace sql = platform::sql;

Predicate parse(std::string_view text) {
    auto p = parse_filter_clauses(text);
    EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().message());
    EXPECT_TRUE(p && *p) << text;
    return p && *p ? **p : Predicate{Predicate::IsNull{}};
}

Predicate cmp(std::string f, CompareOp op, FilterValue v) { return Predicate{Predicate::Compare{std::move(f), op, std::move(v)}}; }

TEST(FilterParse, ClausesGroupsAndAlternatives) {
    struct Case {
        std::string_view text;
        Predicate want;
    };
    const Case cases[] = {
        {"a:eq:1", cmp("a", CompareOp::Eq, std::int64_t{1})},
        {"a:eq:1,b:eq:2", Predicate{Predicate::And{{cmp("a", CompareOp::Eq, std::int64_t{1}), cmp("b", CompareOp::Eq, std::int64_t{2})}}}},
        {"a:eq:1|a:eq:2", Predicate{Predicate::Or{{cmp("a", CompareOp::Eq, std::int64_t{1}), cmp("a", CompareOp::Eq, std::int64_t{2})}}}},
        {"a:eq:1|b:eq:2,c:eq:3",
         Predicate{Predicate::And{{Predicate{Predicate::Or{{cmp("a", CompareOp::Eq, std::int64_t{1}), cmp("b", CompareOp::Eq, std::int64_t{2})}}},
                                   cmp("c", CompareOp::Eq, std::int64_t{3})}}}},
        {" a : gt : 5 ", cmp("a", CompareOp::Gt, std::int64_t{5})},
        {"msg:eq:a:b", cmp("msg", CompareOp::Eq, std::string("a:b"))},
        {"a:eq", cmp("a", CompareOp::Eq, std::string())},
        {"a:eq:", cmp("a", CompareOp::Eq, std::string())},
        {"a:is_null:whatever", Predicate{Predicate::IsNull{"a", false}}},
        {"a:is_not_null", Predicate{Predicate::IsNull{"a", true}}},
        {"a:contains:'x'", Predicate{Predicate::Contains{"a", "'x'"}}},
        {":eq:1", cmp("", CompareOp::Eq, std::int64_t{1})},
        {",a:lte:2,,|", cmp("a", CompareOp::Lte, std::int64_t{2})},
        {"a:notin:[x; ;y]", Predicate{Predicate::In{"a", {std::string("x"), std::string("y")}, true}}},
    };
    for (const auto& c : cases) EXPECT_TRUE(parse(c.text) == c.want) << c.text;
    for (std::string_view empty : {"", "  ", ",", " , | , "}) {
        auto p = parse_filter_clauses(empty);
        ASSERT_TRUE(p) << empty;
        EXPECT_FALSE(*p) << empty;
    }
}

TEST(FilterParse, ErrorsNameTheFirstBadClause) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"a", "malformed clause `a`: expected `field:op:value`"},
        {"  a  ", "malformed clause `a`: expected `field:op:value`"},
        {"a:EQ:1",
         "unknown operator `EQ` in clause `a:EQ:1`; valid: eq, ne, gt, gte, lt, lte, in, notin, is_null, is_not_null"},
        {"x:eq:1,a,b:zz:2", "malformed clause `a`: expected `field:op:value`"},
        {"a:contains:", "malformed clause `a:contains:`: expected `field:op:value`"},
        {"a:contains:   ", "malformed clause `a:contains:`: expected `field:op:value`"},
    };
    for (const auto& c : cases) {
        auto p = parse_filter_clauses(c.text);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().message(), c.message);
    }
}

TEST(FilterParse, ValueTyping) {
    auto kind = [](std::string_view t) { return parse_filter_value(t); };
    EXPECT_EQ(kind("42"), FilterValue(std::int64_t{42}));
    EXPECT_EQ(kind("-42"), FilterValue(std::int64_t{-42}));
    EXPECT_EQ(kind("+42"), FilterValue(std::int64_t{42}));
    EXPECT_EQ(kind("true"), FilterValue(true));
    EXPECT_EQ(kind("True"), FilterValue(std::string("True")));
    for (auto [t, d] : {std::pair{"4.2", 4.2}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0}, {"9223372036854775808", 9223372036854775808.0}})
        EXPECT_EQ(kind(t), FilterValue(d)) << t;
    for (const char* t : {"nan", "NaN", "inf", "-Infinity"}) EXPECT_TRUE(std::holds_alternative<double>(kind(t))) << t;
    EXPECT_EQ(kind("'42'"), FilterValue(std::string("42")));
    EXPECT_EQ(kind("\"x\""), FilterValue(std::string("x")));
    EXPECT_EQ(kind("0x10"), FilterValue(std::string("0x10")));
    EXPECT_EQ(kind("-"), FilterValue(std::string("-")));
    EXPECT_EQ(parse_in_list("[1;2;3]"), parse_in_list("1;2;3"));
    EXPECT_EQ(parse_in_list("[[1;2]]"), (std::vector<FilterValue>{std::int64_t{1}, std::int64_t{2}}));
    EXPECT_TRUE(parse_in_list("[]").empty());
    EXPECT_EQ(parse_in_list("[1;x]"), (std::vector<FilterValue>{std::int64_t{1}, std::string("x")}));
    EXPECT_EQ(canonical_text(5.0), "5");
    EXPECT_EQ(canonical_text(1.5), "1.5");
    EXPECT_EQ(canonical_text(1e20), "100000000000000000000");
    EXPECT_EQ(canonical_text(1e-7), "0.0000001");
    EXPECT_EQ(canonical_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FilterPrune, PartitionValuesDecideExactly) {
    const PartitionValues part{{"date", "2024-03-05"}, {"bucket", "0007"}};
    struct Case {
        std::string_view filter;
        bool may;
    };
    const Case cases[] = {
        {"bucket:eq:7", true},          {"bucket:gte:7", true},        {"bucket:in:[7;9]", true},
        {"bucket:gt:7", false},         {"bucket:in:[7.0]", false},    {"bucket:eq:7.0", true},
        {"bucket:eq:0007", true},       {"bucket:notin:[7]", false},   {"bucket:in:[]", false},
        {"date:gte:2024-03-01", true},  {"date:lt:2024-03-05", false}, {"date:is_null", false},
        {"date:is_not_null", true},     {"date:contains:03-0", true},  {"Date:eq:1999-01-01", true},
        {"bucket:eq:8|n:gt:1", true},   {"bucket:eq:8,n:gt:1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.filter).may_match(part, nullptr), c.may) << c.filter;

    auto simp = [&](std::string_view f) { return parse(f).simplify_with_partitions(part); };
    EXPECT_TRUE(*simp("bucket:eq:7,n:gt:1").residual == parse("n:gt:1"));
    EXPECT_TRUE(*simp("bucket:eq:8|n:gt:1").residual == parse("n:gt:1"));
    EXPECT_EQ(simp("bucket:eq:7|n:gt:1").kind, Simplified::Kind::Always);
    EXPECT_EQ(simp("bucket:eq:8,n:gt:1").kind, Simplified::Kind::Never);
    EXPECT_TRUE(*simp("a:eq:1,b:eq:2,bucket:eq:7").residual == parse("a:eq:1,b:eq:2"));
    EXPECT_EQ(parse("n:gt:1").simplify_with_partitions({}).kind, Simplified::Kind::Residual);
}

TEST(FilterPrune, StatisticsProveOnlyWhatTheyCan) {
    auto stats = parse_file_stats(std::string_view(
        R"({"numRecords":100,"minValues":{"n":10,"s":"b"},"maxValues":{"n":20,"s":"m"},"nullCount":{"n":0,"s":100}})"));
    ASSERT_TRUE(stats);
    struct Case {
        std::string_view filter;
        bool may;
    };
    const Case cases[] = {
        {"n:eq:15", true},   {"n:gte:20", true},  {"n:lte:10", true},   {"n:ne:99", true},      {"n:eq:25", false},
        {"n:gt:20", false},  {"n:lt:10", false},  {"n:eq:15.5", true},  {"n:gt:20.5", false},  {"n:lt:nan", true},
        {"n:in:[1;15]", true}, {"n:in:[1;2]", false}, {"n:notin:[15]", true}, {"n:in:[]", false},
        {"n:is_null", false}, {"n:is_not_null", true}, {"s:is_not_null", false}, {"s:is_null", true},
        // Values of another kind than the statistics prove nothing.
        {"s:gt:5", true},    {"s:gte:5", true},   {"n:eq:abc", true},   {"s:eq:z", false},
        // Columns without statistics (a column newer than the file) may match anything.
        {"x:eq:1", true},    {"x:is_null", true}, {"x:is_not_null", true}, {"s:contains:zzz", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.filter).may_match({}, &*stats), c.may) << c.filter;
    for (std::string_view f : {"n:eq:25", "n:in:[]", "n:is_null"}) EXPECT_TRUE(parse(f).may_match({}, nullptr)) << f;
}

TEST(FilterPrune, ReferencesFieldByExactName) {
    EXPECT_TRUE(parse("ts:gte:1").references_field("ts"));
    EXPECT_TRUE(parse("a:eq:1|ts:is_null").references_field("ts"));
    EXPECT_FALSE(parse("tss:gte:1").references_field("ts"));
    EXPECT_FALSE(parse("TS:gte:1").references_field("ts"));
}

TEST(FileStatsParse, UsableAndUnusableTexts) {
    for (std::string_view t : {"", "   ", "nope", "{} x", "{\"numRecords\":1} {}"}) EXPECT_FALSE(parse_file_stats(t)) << t;
    EXPECT_FALSE(parse_file_stats(std::optional<std::string>()));
    for (std::string_view t : {"null", "[]", "{}"}) {
        auto s = parse_file_stats(t);
        ASSERT_TRUE(s) << t;
        EXPECT_EQ(s->num_records, 0);
        EXPECT_TRUE(s->min_values.empty() && s->max_values.empty() && s->null_count.empty());
    }
    struct Case {
        std::string_view num;
        std::int64_t want;
    };
    for (auto [num, want] : {Case{"120", 120}, Case{"-5", -5}, Case{"12.0", 0}, Case{"9223372036854775808", 0}, Case{"\"7\"", 0}}) {
        std::string text = fmt::format(R"({{"numRecords":{}}})", num);
        auto s = parse_file_stats(std::string_view(text));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->num_records, want) << num;
    }
    auto s = parse_file_stats(std::string_view(R"({"minValues":[1],"maxValues":{"a":"z"},"nullCount":{"a":3,"b":"x","c":1.5}})"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->min_values.empty());
    EXPECT_EQ(s->max_values.at("a"), "z");
    EXPECT_EQ(s->null_count, (std::map<std::string, std::int64_t>{{"a", 3}}));
}

// The condition text as the engine runs it over a small table of each column type.
class FilterSql : public ::testing::Test {
protected:
    std::vector<std::int64_t> ids(std::string_view filter) {
        auto p = parse(filter);
        std::map<std::string, ColumnType> types{{"id", ColumnType::int64}, {"s", ColumnType::utf8},
                                                {"f", ColumnType::float64}, {"b", ColumnType::boolean},
                                                {"Mixed", ColumnType::utf8}};
        SqlColumnLookup lookup = [&](std::string_view field) -> std::optional<SqlColumn> {
            auto name = resolve_filter_column(field, types);
            if (!name) return std::nullopt;
            return SqlColumn{*sql::quote_identifier(*name), types.at(*name)};
        };
        auto cond = p.to_sql(lookup);
        EXPECT_TRUE(cond) << filter;
        auto ctx = sql::QueryContext::open();
        auto res = ctx->connection().query(fmt::format(
            "SELECT id FROM (VALUES (1::BIGINT, 'a%b', 1.5::DOUBLE, true, 'x'), (2, 'a_b', 2.0, false, NULL), (3, 'A\\B', NULL, NULL, 'y'), "
            "(4, '10', -1.0, true, 'z'), (5, NULL, 'NaN'::DOUBLE, false, 'x')) AS t(id, s, f, b, \"Mixed\") WHERE {} ORDER BY id",
            *cond));
        EXPECT_TRUE(res) << filter << ": " << *cond << ": " << (res ? "" : res.error().message());
        std::vector<std::int64_t> out;
        if (!res) return out;
        auto rows = res->rows();
        EXPECT_TRUE(rows) << filter << ": " << (rows ? "" : rows.error().message());
        if (!rows) return out;
        for (auto& r : *rows) out.push_back(std::get<std::int64_t>(r[0]));
        return out;
    }
};

TEST_F(FilterSql, ConditionsMatchRowsWithoutFailingCasts) {
    using V = std::vector<std::int64_t>;
    struct Case {
        std::string_view filter;
        V want;
    };
    const Case cases[] = {
        {"id:gte:2,id:lt:4", V{2, 3}},
        {"id:eq:2|id:eq:4", V{2, 4}},
        {"id:gt:2.5", V{3, 4, 5}},
        {"s:contains:%", V{1}},
        {"s:contains:_", V{2}},
        {"s:contains:a\\b", V{3}},
        {"s:contains:A%B", V{1}},
        {"s:eq:10", V{4}},
        {"s:gt:1", V{1, 2, 3, 4}},
        {"id:eq:abc", V{}},
        {"f:eq:2", V{2}},
        {"f:gt:1e300", V{5}},
        {"b:eq:true", V{1, 4}},
        {"b:eq:1", V{}},
        {"s:is_null", V{5}},
        {"f:is_not_null", V{1, 2, 4, 5}},
        {"id:in:[1;3;x]", V{1, 3}},
        {"id:notin:[1;3]", V{2, 4, 5}},
        {"s:in:[10;a%b]", V{1, 4}},
        {"id:in:[]", V{}},
        {"id:notin:[]", V{1, 2, 3, 4, 5}},
        {"missing:eq:1", V{}},
        {"missing:is_null", V{1, 2, 3, 4, 5}},
        {"ID:eq:3", V{3}},
        {"mixed:eq:y", V{3}},
        {"\"Mixed\":eq:y", V{3}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.filter;
}

TEST(FilterSqlText, LikePatternAndEmptyGroups) {
    SqlColumnLookup lookup = [](std::string_view) { return SqlColumn{"\"a\"", ColumnType::utf8}; };
    auto text = parse("a:contains:50%_off").to_sql(lookup);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "(\"a\" ILIKE '%50\\%\\_off%' ESCAPE '\\')");
    Predicate broken{Predicate::And{}};
    auto err = broken.to_sql(lookup);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "Predicate::And/Or never constructed with zero items");
}

}  // namespace
}  // namespace korvane::ledger
