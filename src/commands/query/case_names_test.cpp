// Source columns whose names differ only in case, through every query kind and output format.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/query/query.hpp"
#include "platform/objstore/test_support.hpp"
#include "platform/sql/parquet_footer.hpp"

namespace korvane::commands::query {

using shared::ProcessingMode;
namespace {

namespace stdfs = std::filesystem;
namespace ts = platform::objstore::testing_support;
using commands::query::OutputFormat;
using commands::shared::ProcessingMode;
using commands::query::QueryArgs;
using commands::query::QueryKind;

class CaseNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() /
               fmt::format("kv-casenames-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "in");
        stdfs::create_directories(dir_ / "out");
        std::string file = (dir_ / "in" / "a.parquet").string();
        auto ctx = QueryContext::open();
        ASSERT_TRUE(ctx);
        // The engine cannot write these names itself: placeholders, then the footer gets the real ones.
        ASSERT_TRUE(ctx->connection().execute(fmt::format(
            "COPY (SELECT * FROM (VALUES (1, 100, 'x'), (2, 200, 'x'), (3, 300, 'y')) v(p0, p1, p2)) TO '{}' "
            "(FORMAT PARQUET)",
            file)));
        ASSERT_TRUE(platform::sql::rename_parquet_file_columns(file, {"Amount", "amount", "city"}));
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    QueryArgs args(const std::string& output) {
        QueryArgs a;
        a.common.input_path = (dir_ / "in").string();
        a.common.output_path = (dir_ / "out" / output).string();
        a.common.silent = true;
        a.output_formats = {OutputFormat::Parquet, OutputFormat::Csv, OutputFormat::Json};
        return a;
    }
    static std::string slurp(const stdfs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // "name,name\nv|v\n..." of a Parquet output: footer names, then values by position, sorted.
    static std::string parquet_text(const stdfs::path& p) {
        auto footer = platform::sql::read_parquet_footer(p);
        if (!footer) return "ERR " + footer.error().chain_text();
        auto names = platform::sql::parquet_column_names(footer->metadata);
        if (!names) return "ERR " + names.error().chain_text();
        std::string out, alias, items;
        for (std::size_t i = 0; i < names->size(); ++i) {
            out += (i ? "," : "") + (*names)[i];
            alias += fmt::format("{}c{}", i ? ", " : "", i);
            items += fmt::format("{}CAST(c{} AS VARCHAR)", i ? " || '|' || " : "", i);
        }
        out += "\n";
        auto ctx = QueryContext::open();
        auto r = ctx->connection().query(
            fmt::format("SELECT {} FROM read_parquet('{}') AS t({}) ORDER BY ALL", items, p.string(), alias));
        if (!r) return "ERR " + r.error().message();
        auto rows = r->rows();
        if (!rows) return "ERR " + rows.error().message();
        for (const auto& row : *rows) out += std::get<std::string>(row[0]) + "\n";
        return out;
    }

    stdfs::path dir_;
};

TEST_F(CaseNamesTest, EveryKindKeepsBothColumnsApartUnderTheirOwnNames) {
    struct Case {
        const char* name;
        std::function<void(QueryArgs&)> set;
        std::string parquet, csv, json;
    };
    std::vector<Case> cases = {
        {"rows", [](QueryArgs& a) { a.common.where_expr = "city = 'x'"; },
         "Amount,amount,city\n1|100|x\n2|200|x\n", "Amount,amount,city\n1,100,x\n2,200,x\n",
         "{\"Amount\":1,\"amount\":100,\"city\":\"x\"}\n{\"Amount\":2,\"amount\":200,\"city\":\"x\"}\n"},
        {"rows_file_by_file",
         [](QueryArgs& a) {
             a.common.mode = ProcessingMode::FileByFile;
             a.common.where_expr = "city = 'y'";
         },
         "Amount,amount,city\n3|300|y\n", "Amount,amount,city\n3,300,y\n",
         "{\"Amount\":3,\"amount\":300,\"city\":\"y\"}\n"},
        {"aggregate",
         [](QueryArgs& a) {
             a.query_kind = QueryKind::Aggregate;
             a.group_by = {{"city"}};
             a.aggregates = "A=sum(\"Amount\"); a=sum(amount_1)";
             a.common.where_expr = "city = 'x'";
         },
         "city,A,a\nx|3.0|300.0\n", "city,A,a\nx,3,300\n", "{\"city\":\"x\",\"A\":3,\"a\":300}\n"},
        // A quoted name reads its own column, never the one equal up to case.
        {"quoted_second_name",
         [](QueryArgs& a) {
             a.common.select = {"\"amount\"", "city"};
             a.common.where_expr = "\"amount\" = 200";
         },
         "amount,city\n200|x\n", "amount,city\n200,x\n", "{\"amount\":200,\"city\":\"x\"}\n"},
        {"quoted_second_name_sql", [](QueryArgs& a) { a.sql = "SELECT \"amount\" FROM input WHERE \"amount\" > 100"; },
         "amount\n200\n300\n", "amount\n200\n300\n", "{\"amount\":200}\n{\"amount\":300}\n"},
        {"sql", [](QueryArgs& a) { a.sql = "SELECT * FROM @INPUT WHERE city = 'y'"; },
         "Amount,amount,city\n3|300|y\n", "Amount,amount,city\n3,300,y\n",
         "{\"Amount\":3,\"amount\":300,\"city\":\"y\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryArgs a = args(c.name);
        c.set(a);
        auto s = ts::rt().block_on(run_query(a));
        ASSERT_TRUE(s) << s.error().chain_text();
        stdfs::path base = dir_ / "out" / c.name;
        if (a.common.mode == ProcessingMode::FileByFile) base = base / "a";
        EXPECT_EQ(parquet_text(base.string() + ".parquet"), c.parquet);
        EXPECT_EQ(slurp(base.string() + ".csv"), c.csv);
        EXPECT_EQ(slurp(base.string() + ".json"), c.json);
    }
}

}  // namespace
}  // namespace korvane::commands::query
