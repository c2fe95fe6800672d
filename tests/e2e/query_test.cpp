// `korvane query` through the built executable, over fixtures written with the engine's COPY.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/objstore/s3.hpp"
#include "platform/objstore/test_support.hpp"
#include "platform/sql/context.hpp"
#include "run_process.hpp"
#include "s3_bucket.hpp"

namespace korvane::e2e {
namespace {

namespace stdfs = std::filesystem;
using platform::sql::QueryContext;
using platform::sql::Value;

void sql(const std::string& text) {
    auto ctx = QueryContext::open();
    ASSERT_TRUE(ctx) << ctx.error().message();
    auto s = ctx->connection().execute(text);
    ASSERT_TRUE(s) << s.error().message();
}

// Sorted "v|v|..." lines of a written file, every value as text.
std::string dump(const std::string& path) {
    std::string reader = path.ends_with(".parquet") ? "read_parquet" : path.ends_with(".csv") ? "read_csv" : "read_json";
    auto ctx = QueryContext::open();
    auto r = ctx->connection().query("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM " + reader + "('" + path +
                                     "') ORDER BY ALL NULLS FIRST");
    if (!r) return "ERR " + r.error().message();
    auto rows = r->rows();
    if (!rows) return "ERR " + rows.error().message();
    std::string out;
    for (const auto& row : *rows) {
        for (std::size_t c = 0; c < row.size(); ++c)
            out += (c ? "|" : "") + (std::holds_alternative<std::string>(row[c]) ? std::get<std::string>(row[c]) : "NULL");
        out += "\n";
    }
    return out;
}

class QueryE2E : public ::testing::Test {
protected:
    void SetUp() override {
        in_ = tmp_.path() + "/in";
        out_ = tmp_.path() + "/out";
        stdfs::create_directories(in_ + "/day=2");
        sql("COPY (SELECT * FROM (VALUES (1, 'Paris', ['a','b']), (2, 'Rome', NULL), (3, 'Paris', ['c'])) "
            "t(id, city, tags)) TO '" + in_ + "/a.parquet' (FORMAT PARQUET)");
        sql("COPY (SELECT * FROM (VALUES (4, 'Oslo', ['a'])) t(id, city, tags)) TO '" + in_ +
            "/day=2/b.parquet' (FORMAT PARQUET)");
    }
    ProcessResult query(std::vector<std::string> extra) {
        std::vector<std::string> args = {"query", "--input-path", in_, "--silent"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_korvane(args);
    }
    TempDir tmp_;
    std::string in_, out_;
};

TEST_F(QueryE2E, EveryKindInBothModesAndAllFormats) {
    struct Case {
        std::vector<std::string> opts;
        std::string global;  // expected rows of the global result
    };
    std::vector<Case> cases = {
        {{"--query-kind", "rows", "--select", "id,city", "--where-expr", "id <> 2"}, "1|Paris\n3|Paris\n4|Oslo\n"},
        {{"--query-kind", "count"}, "4\n"},
        {{"--query-kind", "distinct", "--columns", "city"}, "Oslo\nParis\nRome\n"},
        {{"--query-kind", "count-distinct", "--columns", "city"}, "3\n"},
        {{"--query-kind", "aggregate", "--group-by", "city", "--aggregates", "n=count(*);m=max(id)"},
         "Oslo|1|4\nParis|2|3\nRome|1|2\n"},
        {{"--query-kind", "aggregate", "--explode", "tags=tag", "--group-by", "tag", "--aggregates", "n=count(*)"},
         "NULL|1\na|2\nb|1\nc|1\n"},
        {{"--sql", "SELECT city, count(*) AS n FROM @INPUT GROUP BY city"}, "Oslo|1\nParis|2\nRome|1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts[1]);
        stdfs::remove_all(out_);
        std::vector<std::string> g = c.opts;
        g.insert(g.end(), {"--output-path", out_ + "/r.parquet", "--output-formats", "parquet,csv,json"});
        auto r = query(g);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* ext : {".parquet", ".csv", ".json"}) EXPECT_EQ(dump(out_ + "/r" + ext), c.global) << ext;

        std::vector<std::string> f = c.opts;
        f.insert(f.end(), {"--mode", "file-by-file", "--preserve-input-dirs", "--output-path", out_ + "/fbf",
                           "--output-format", "json"});
        r = query(f);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(stdfs::exists(out_ + "/fbf/a.json"));
        EXPECT_TRUE(stdfs::exists(out_ + "/fbf/day=2/b.json"));
        EXPECT_FALSE(stdfs::exists(out_ + "/fbf/a.parquet"));
    }
}

TEST_F(QueryE2E, BadInputExitsWithOneAndWritesNothing) {
    std::string bad = tmp_.path() + "/bad";
    stdfs::create_directories(bad);
    std::ofstream(bad + "/x.parquet") << "not parquet";
    std::string secret = tmp_.path() + "/secret.txt";
    std::ofstream(secret) << "TOPSECRET\n";
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
    };
    std::vector<Case> cases = {
        {{"query", "--input-path", tmp_.path() + "/missing", "--silent"},
         "error: Error during planning: No parquet files found under "},
        {{"query", "--input-path", bad, "--silent"}, "error: Invalid Input Error"},
        {{"query", "--input-path", in_, "--silent", "--sql", "SELEC 1"}, "error: Parser Error"},
        {{"query", "--input-path", in_, "--silent", "--select", "nosuch"}, "error: Binder Error"},
        // Option values are one column or expression each, never more statement.
        {{"query", "--input-path", in_, "--silent", "--select", "42 AS x FROM (SELECT 1) t UNION ALL SELECT 43 AS x"},
         "error: Error during planning: expected one expression"},
        {{"query", "--input-path", in_, "--silent", "--query-kind", "distinct", "--columns",
          "(SELECT string_agg(column0, ',') FROM read_csv('" + secret + "', header = false))"},
         "error: Error during planning: expected one expression"},
        {{"query", "--input-path", in_, "--silent", "--query-kind", "aggregate", "--aggregates",
          "n=count(*) FROM read_csv('" + secret + "')"},
         "error: Error during planning: expected one expression"},
        {{"query", "--input-path", in_, "--silent", "--where-expr", "id IN (SELECT 1)"},
         "error: Error during planning: expected one expression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err_prefix);
        auto args = c.args;
        args.insert(args.end(), {"--output-path", out_ + "/r", "--output-formats", "parquet,csv"});
        auto r = run_korvane(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
        // One line about what was given: never the statement we built, never a file's content.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.find("read_parquet("), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(stdfs::exists(out_ + "/r.parquet"));
        EXPECT_FALSE(stdfs::exists(out_ + "/r.csv"));
    }
}

// An s3:// input on a local S3-compatible server, credentials from the environment, a local CSV out.
TEST_F(QueryE2E, BucketInputToLocalCsv) {
    namespace objs = platform::objstore;
    namespace ts = objs::testing_support;
    ts::S3Server server;
    KORVANE_S3_SERVER_OR_SKIP(server);
    ASSERT_TRUE(ts::create_bucket(server, "e2e", s3_test_key, s3_test_key));
    auto store = objs::make_s3_store(s3_test_config(server, "e2e")).value();
    ASSERT_TRUE(ts::rt().block_on(store->put_file("in/a.parquet", in_ + "/a.parquet")));
    ASSERT_TRUE(ts::rt().block_on(store->put_file("in/day=2/b.parquet", in_ + "/day=2/b.parquet")));

    RunOptions env;
    point_at_s3_server(env, server);
    auto r = run_korvane({"query", "--input-path", "s3://e2e/in/", "--silent", "--query-kind", "aggregate", "--group-by",
                          "city", "--aggregates", "n=count(*)", "--output-path", out_ + "/r.csv", "--output-format", "csv"},
                         env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump(out_ + "/r.csv"), "Oslo|1\nParis|2\nRome|1\n");
    EXPECT_EQ(read_text_file(out_ + "/r.csv").substr(0, 7), "city,n\n");

    r = run_korvane({"query", "--input-path", "s3://no-such-bucket/in/", "--silent", "--output-path",
                     out_ + "/missing.csv", "--output-format", "csv"},
                    env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NoSuchBucket"), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(out_ + "/missing.csv"));
}

}  // namespace
}  // namespace korvane::e2e
