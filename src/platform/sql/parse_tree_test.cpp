#include "platform/sql/parse_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/context.hpp"

namespace korvane::platform::sql {
namespace {

using ::testing::HasSubstr;

TEST(CheckSelectItem, AcceptsOneItemAndRefusesEverythingElse) {
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().chain_text();
    struct Case {
        std::string item;
        bool ok;
    };
    const Case cases[] = {
        {"city", true},
        {"\"Amount\" * 2 AS doubled", true},
        {"sum(amount) FILTER (WHERE amount > 0)", true},
        {"*", true},
        {"COLUMNS('^a') -- trailing comment", true},
        {"CASE WHEN a THEN 1 ELSE 2 END", true},
        {"42 AS x FROM (SELECT 1) t UNION ALL SELECT 43 AS x", false},
        {"a, b", false},
        {"a FROM t", false},
        {"a WHERE true", false},
        {"a GROUP BY a", false},
        {"a ORDER BY 1", false},
        {"a LIMIT 1", false},
        {"(SELECT string_agg(column0, ',') FROM read_csv('/etc/passwd'))", false},
        {"a IN (SELECT 1)", false},
        {"EXISTS (SELECT 1)", false},
        {"1; SELECT 2", false},
        {"a +", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(check_select_item(ctx->connection(), c.item).has_value(), c.ok);
    }
}

TEST(CheckSelectItem, ReportsStarsAnywhereAndAnAliasOnTheItem) {
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().chain_text();
    struct Case {
        std::string item;
        bool star, alias;
    };
    const Case cases[] = {
        {"city", false, false},         {"city AS town", false, true},     {"city town", false, true},
        {"*", true, false},             {"t.* EXCLUDE (a)", true, false},  {"COLUMNS('^a') + 1", true, false},
        {"COLUMNS('^a') AS c", true, true}, {"sum(\"AS\")", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        auto shape = check_select_item(ctx->connection(), c.item);
        ASSERT_TRUE(shape) << shape.error().chain_text();
        EXPECT_EQ(shape->has_star, c.star);
        EXPECT_EQ(shape->has_alias, c.alias);
    }
}

TEST(ResolveCollidingNames, QuotedNamesReachTheirOwnColumn) {
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().chain_text();
    const std::vector<CollidingColumn> columns = {{"Qx", "Qx"}, {"QX", "QX_1"}};
    struct Case {
        std::string statement, resolved;
    };
    const Case cases[] = {
        {"SELECT \"QX\" FROM input", "SELECT \"QX_1\" FROM input"},
        {"SELECT \"Qx\", QX, qx FROM input", "SELECT \"Qx\", QX, qx FROM input"},
        {"SELECT t.\"QX\" + input . \"QX\" FROM input t", "SELECT t.\"QX_1\" + input . \"QX_1\" FROM input t"},
        {"SELECT '\"QX\"' AS \"QX\" FROM input WHERE \"QX\" = 2", "SELECT '\"QX\"' AS \"QX\" FROM input WHERE \"QX_1\" = 2"},
        {"SELECT sum(\"QX\") FILTER (WHERE \"QX\" > 0) FROM input", "SELECT sum(\"QX_1\") FILTER (WHERE \"QX_1\" > 0) FROM input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto r = resolve_colliding_names(ctx->connection(), c.statement, columns);
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(*r, c.resolved);
    }
    auto ambiguous = resolve_colliding_names(ctx->connection(), "SELECT \"qx\" FROM input", columns);
    ASSERT_FALSE(ambiguous);
    EXPECT_THAT(ambiguous.error().message(), HasSubstr("\"Qx\", \"QX\""));
    auto syntax = resolve_colliding_names(ctx->connection(), "SELECT \"QX\" FROM", columns);
    ASSERT_FALSE(syntax);
    EXPECT_THAT(syntax.error().message(), HasSubstr("Parser Error"));
}

}  // namespace
}  // namespace korvane::platform::sql
