#include <gtest/gtest.h>
#include <xxhash.h>

#include "platform/sql/xxhash64.hpp"

namespace korvane::platform::sql {
namespace {

std::string one(QueryContext& ctx, const std::string& expr) {
    auto r = ctx.connection().query("SELECT CAST(" + expr + " AS VARCHAR)");
    if (!r) return "ERR " + r.error().message();
    auto rows = r->rows();
    if (!rows) return "ERR " + rows.error().message();
    const auto& v = (*rows)[0][0];
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "NULL";
}

TEST(Xxhash64, HashesTheTextAndBucketsLikeTheKeyBuckets) {
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().message();
    ASSERT_TRUE(register_xxhash64(*ctx));
    EXPECT_EQ(one(*ctx, "xxhash64('')"), "3244421341483603138");
    EXPECT_EQ(one(*ctx, "xxhash64('a')"), std::to_string(static_cast<std::int64_t>(XXH3_64bits("a", 1))));
    EXPECT_LT(static_cast<std::int64_t>(XXH3_64bits("a", 1)), 0);
    // Numbers hash as their decimal text, whatever their width.
    EXPECT_EQ(one(*ctx, "xxhash64(42::BIGINT)"), one(*ctx, "xxhash64('42')"));
    EXPECT_EQ(one(*ctx, "xxhash64(42::INTEGER)"), one(*ctx, "xxhash64('42')"));
    EXPECT_EQ(one(*ctx, "xxhash64(NULL)"), "NULL");
    EXPECT_NE(one(*ctx, "xxhash64('a', 'b')").find("ERR"), std::string::npos);

    struct Case {
        std::vector<std::string> keys;
        std::string from;
        std::uint32_t n;
        std::string want;
    };
    std::vector<Case> cases = {
        {{"k"}, "SELECT '' AS k", 8, "2"},
        {{"k"}, "SELECT '' AS k", 100, "38"},
        {{"k"}, "SELECT 'a' AS k", 10, "3"},
        {{"k"}, "SELECT NULL::VARCHAR AS k", 10, "NULL"},
        {{"K"}, "SELECT 'a' AS k", 1, "0"},
        // Joined with "|", NULLs skipped: these pairs share their key text.
        {{"a", "b"}, "SELECT 'a|b' AS a, 'c' AS b", 1000, one(*ctx, "(((xxhash64('a|b|c') % 1000) + 1000) % 1000)")},
        {{"a", "b"}, "SELECT 'a' AS a, 'b|c' AS b", 1000, one(*ctx, "(((xxhash64('a|b|c') % 1000) + 1000) % 1000)")},
        {{"a", "b"}, "SELECT NULL AS a, 'y' AS b", 1000, one(*ctx, "(((xxhash64('y') % 1000) + 1000) % 1000)")},
        {{"a", "b"}, "SELECT NULL AS a, NULL AS b", 1000, one(*ctx, "(((xxhash64('') % 1000) + 1000) % 1000)")},
    };
    for (const auto& c : cases) {
        auto expr = hash_bucket_expr(c.keys, c.n);
        ASSERT_TRUE(expr) << expr.error().message();
        EXPECT_EQ(one(*ctx, "(SELECT " + *expr + " FROM (" + c.from + "))"), c.want) << *expr;
    }
    // The SQL bucket of a text key is the signed hash of its bytes, Euclidean remainder.
    for (std::string key : {"", "a", "customer-17", "ü"}) {
        auto expr = hash_bucket_expr({"k"}, 7);
        std::string got = one(*ctx, "(SELECT " + *expr + " FROM (SELECT '" + key + "' AS k))");
        auto h = static_cast<std::int64_t>(XXH3_64bits(key.data(), key.size()));
        EXPECT_EQ(got, std::to_string(((h % 7) + 7) % 7)) << key;
    }
    EXPECT_EQ(hash_bucket_expr({}, 4).error().message(), "Error during planning: no columns provided for hashing");
}

TEST(Xxhash64, CallableOnlyWhereRegistered) {
    auto a = QueryContext::open();
    auto b = QueryContext::open();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(register_xxhash64(*a));
    EXPECT_EQ(one(*a, "xxhash64('')"), "3244421341483603138");
    EXPECT_NE(one(*b, "xxhash64('')").find("xxhash64"), std::string::npos);
}

TEST(Xxhash64, ColumnReferencesFoldUnlessQuoted) {
    EXPECT_EQ(*column_reference("CustomerId"), "\"customerid\"");
    EXPECT_EQ(*column_reference("\"CustomerId\""), "\"CustomerId\"");
    EXPECT_EQ(*column_reference("\"a\"\"b\""), "\"a\"\"b\"");
    EXPECT_EQ(*column_reference("odd name"), "\"odd name\"");
}

}  // namespace
}  // namespace korvane::platform::sql
