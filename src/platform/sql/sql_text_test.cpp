#include "platform/sql/sql_text.hpp"

#include <gtest/gtest.h>

namespace korvane::platform::sql {
namespace {

TEST(SingleExpression, CommentsOnlyWhereAllowed) {
    struct Case {
        const char* expr;
        const char* strict;   // reason without comments allowed, "" when accepted
        const char* lenient;  // reason with comments allowed
    };
    const Case cases[] = {
        {"a = 1 -- it's )", "comments are not accepted", ""},
        {"a = /* ) */ 1", "comments are not accepted", ""},
        {"a = 1 /* open", "comments are not accepted", "unterminated comment"},
        {"a = 1 -- x\n) OR (true", "comments are not accepted", "unbalanced parentheses"},
        {"a = '--' AND b = 'x;y'", "", ""},
        {"1=1; DROP TABLE x", "';' is not accepted", "';' is not accepted"},
    };
    for (const auto& c : cases) {
        auto strict = check_single_expression(c.expr);
        auto lenient = check_single_expression(c.expr, {.allow_comments = true});
        EXPECT_EQ(strict ? "" : strict.error().message(), c.strict) << c.expr;
        EXPECT_EQ(lenient ? "" : lenient.error().message(), c.lenient) << c.expr;
    }
}

TEST(ArrowTypeNames, EngineTextsAndTypeIdsAgree) {
    const std::pair<const char*, const char*> texts[] = {
        {"BIGINT", "Int64"},           {"VARCHAR[]", "List(Utf8)"},
        {"DECIMAL(10,2)", "Decimal128(10, 2)"}, {"TIMESTAMP WITH TIME ZONE", "Timestamp(Microsecond, Some(\"UTC\"))"},
        {"\"NULL\"", "Null"},          {"STRUCT(a INTEGER)", "STRUCT(a INTEGER)"},
    };
    for (auto [engine, arrow] : texts) EXPECT_EQ(arrow_type_name(engine), arrow) << engine;
    EXPECT_EQ(simple_arrow_type_name(DUCKDB_TYPE_BIGINT), "Int64");
    EXPECT_EQ(simple_arrow_type_name(DUCKDB_TYPE_LIST), std::nullopt);
}

}  // namespace
}  // namespace korvane::platform::sql
