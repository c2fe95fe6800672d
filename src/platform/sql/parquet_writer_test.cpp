#include "platform/sql/parquet_writer.hpp"

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::platform::sql {
namespace {

namespace stdfs = std::filesystem;

// The engine reads what we wrote: the column declared required, every value back in order, and the
// statistics it prunes with.
TEST(RequiredInt64Parquet, TheEngineReadsARequiredColumnAndItsValues) {
    stdfs::path dir = stdfs::temp_directory_path() / fmt::format("kv-pqwriter-{}", ::getpid());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().chain_text();
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> many;
    for (std::int64_t i = 0; i < 40; ++i) many.push_back(i * 1000003 - 7);
    const std::vector<std::vector<std::int64_t>> cases = {{42}, {0}, {-5, hi, 0, lo, 1}, many, {}};
    int file = 0;
    for (const auto& values : cases) {
        SCOPED_TRACE(values.size());
        // A file name per case: the engine keeps footers by path and modification time.
        stdfs::path p = dir / fmt::format("t{}.parquet", file++);
        {
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            std::string bytes = required_int64_parquet("cnt", values);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        auto lit = quote_literal(p.string());
        ASSERT_TRUE(lit);
        auto schema = ctx->connection().query(fmt::format(
            "SELECT name, type, repetition_type FROM parquet_schema({}) WHERE name = 'cnt'", *lit));
        ASSERT_TRUE(schema) << schema.error().chain_text();
        auto srows = schema->rows();
        ASSERT_TRUE(srows) << srows.error().chain_text();
        ASSERT_EQ(srows->size(), 1u);
        EXPECT_EQ(std::get<std::string>((*srows)[0][1]), "INT64");
        EXPECT_EQ(std::get<std::string>((*srows)[0][2]), "REQUIRED");

        auto data = ctx->connection().query(fmt::format("SELECT cnt FROM read_parquet({})", *lit));
        ASSERT_TRUE(data) << data.error().chain_text();
        auto rows = data->rows();
        ASSERT_TRUE(rows) << rows.error().chain_text();
        std::vector<std::int64_t> back;
        for (const auto& r : *rows) back.push_back(std::get<std::int64_t>(r[0]));
        EXPECT_EQ(back, values);

        if (!values.empty()) {
            auto above = ctx->connection().query(
                fmt::format("SELECT count(*) FROM read_parquet({}) WHERE cnt > {}", *lit, values[0]));
            ASSERT_TRUE(above) << above.error().chain_text();
            auto n = above->rows();
            ASSERT_TRUE(n);
            auto expected = std::count_if(values.begin(), values.end(), [&](auto v) { return v > values[0]; });
            EXPECT_EQ(std::get<std::int64_t>((*n)[0][0]), expected);
        }
    }
    stdfs::remove_all(dir);
}

// Mixed small tables: required integers and doubles, nullable texts with nulls, empty and non-ASCII
// texts, several pages; the engine reads every value back in order and sees the declared types.
TEST(SmallTableParquet, TheEngineReadsEveryColumnBack) {
    stdfs::path dir = stdfs::temp_directory_path() / fmt::format("kv-pqsmall-{}", ::getpid());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().chain_text();
    const std::size_t counts[] = {0, 1, 5, 70000};
    int file = 0;
    for (std::size_t n : counts) {
        SCOPED_TRACE(n);
        SmallColumn rid{.name = "__kr_rid", .kind = SmallColumn::Kind::int64};
        SmallColumn ord{.name = "__kr_order", .kind = SmallColumn::Kind::float64};
        SmallColumn val{.name = "val", .kind = SmallColumn::Kind::text, .nullable = true};
        SmallColumn col{.name = "col", .kind = SmallColumn::Kind::text};
        for (std::size_t i = 0; i < n; ++i) {
            rid.ints.push_back(static_cast<std::int64_t>(i) * 3 - 2);
            ord.floats.push_back(static_cast<double>(i) + 0.25);
            if (i % 3 == 1) val.texts.push_back(std::nullopt);
            else if (i % 3 == 2) val.texts.push_back(std::string());
            else val.texts.push_back(fmt::format("v\u00e9{}'\"", i));
            col.texts.push_back(i % 2 ? "Amount" : "a\x1f" "b");
        }
        auto bytes = small_table_parquet({rid, ord, val, col});
        ASSERT_TRUE(bytes) << bytes.error().chain_text();
        stdfs::path p = dir / fmt::format("s{}.parquet", file++);
        {
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        }
        auto lit = quote_literal(p.string());
        ASSERT_TRUE(lit);
        auto schema = ctx->connection().query(fmt::format(
            "SELECT name, type, repetition_type FROM parquet_schema({}) WHERE name <> 'duckdb_schema' ORDER BY name", *lit));
        ASSERT_TRUE(schema) << schema.error().chain_text();
        auto srows = schema->rows();
        ASSERT_TRUE(srows);
        ASSERT_EQ(srows->size(), 4u);
        EXPECT_EQ(std::get<std::string>((*srows)[0][1]), "DOUBLE");  // __kr_order
        EXPECT_EQ(std::get<std::string>((*srows)[1][1]), "INT64");   // __kr_rid
        EXPECT_EQ(std::get<std::string>((*srows)[2][2]), "REQUIRED");
        EXPECT_EQ(std::get<std::string>((*srows)[3][2]), "OPTIONAL");

        auto data = ctx->connection().query(
            fmt::format("SELECT __kr_rid, __kr_order, val, col FROM read_parquet({})", *lit));
        ASSERT_TRUE(data) << data.error().chain_text();
        auto rows = data->rows();
        ASSERT_TRUE(rows) << rows.error().chain_text();
        ASSERT_EQ(rows->size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = (*rows)[i];
            ASSERT_EQ(std::get<std::int64_t>(r[0]), rid.ints[i]) << i;
            ASSERT_EQ(std::get<double>(r[1]), ord.floats[i]) << i;
            if (val.texts[i]) ASSERT_EQ(std::get<std::string>(r[2]), *val.texts[i]) << i;
            else ASSERT_TRUE(std::holds_alternative<std::monostate>(r[2])) << i;
            ASSERT_EQ(std::get<std::string>(r[3]), *col.texts[i]) << i;
        }
    }
    stdfs::remove_all(dir);
}

TEST(SmallTableParquet, RefusesColumnsOfUnequalLength) {
    SmallColumn a{.name = "a", .kind = SmallColumn::Kind::int64, .ints = {1, 2}};
    SmallColumn b{.name = "b", .kind = SmallColumn::Kind::int64, .ints = {1}};
    auto r = small_table_parquet({a, b});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "column b has 1 values, expected 2");
}

}  // namespace
}  // namespace korvane::platform::sql
