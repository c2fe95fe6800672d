// Footer facts of Parquet files written by the engine: row counts and the dense row-id proof.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/fs/fs.hpp"
#include "platform/sql/parquet_writer.hpp"
#include "platform/sql/sql.hpp"
#include "services/browse/core/page.hpp"

namespace korvane::browse {
namespace {

namespace sql = platform::sql;
namespace env = platform::env;
namespace stdfs = std::filesystem;

class ParquetFooterFacts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-page-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto db = sql::Database::open({.temp_directory = dir_ / "spill", .memory_limit = "200MB", .threads = 1});
        ASSERT_TRUE(db) << db.error().message();
        db_.emplace(std::move(*db));
        auto conn = sql::Connection::open(*db_);
        ASSERT_TRUE(conn) << conn.error().message();
        conn_.emplace(std::move(*conn));
    }
    void TearDown() override {
        conn_.reset();
        db_.reset();
        stdfs::remove_all(dir_);
    }

    stdfs::path write(const std::string& name, const std::string& select, int row_group_size = 500) {
        const stdfs::path p = dir_ / name;
        auto lit = sql::quote_literal(p.string());
        auto r = conn_->execute("COPY (" + select + ") TO " + *lit + " (FORMAT parquet, ROW_GROUP_SIZE " + std::to_string(row_group_size) + ")");
        EXPECT_TRUE(r) << r.error().message();
        return p;
    }
    bool dense(const stdfs::path& p, std::string_view name = "__kr_rid") { return rid_column_is_dense(env::system_env(), p, name); }

    stdfs::path dir_;
    std::optional<sql::Database> db_;
    std::optional<sql::Connection> conn_;
};

TEST_F(ParquetFooterFacts, RowCount) {
    EXPECT_EQ(parquet_file_row_count(env::system_env(), write("a.parquet", "SELECT range AS x FROM range(1234)")), 1234u);
    EXPECT_EQ(parquet_file_row_count(env::system_env(), write("e.parquet", "SELECT 1 AS x WHERE false")), 0u);
    ASSERT_TRUE(platform::fs::write_file_atomic(dir_ / "junk.parquet", "not a parquet file at all"));
    EXPECT_FALSE(parquet_file_row_count(env::system_env(), dir_ / "junk.parquet"));
    EXPECT_FALSE(parquet_file_row_count(env::system_env(), dir_ / "missing.parquet"));
}

TEST_F(ParquetFooterFacts, DenseRowIds) {
    EXPECT_TRUE(dense(write("dense.parquet", "SELECT range::BIGINT AS __kr_rid, 'x' AS v FROM range(1000)")));
    EXPECT_TRUE(dense(write("shuffled.parquet", "SELECT (999 - range)::BIGINT AS __kr_rid FROM range(1000)")));
    EXPECT_TRUE(dense(write("empty.parquet", "SELECT 1::BIGINT AS __kr_rid WHERE false")));

    EXPECT_FALSE(dense(write("from1.parquet", "SELECT (range + 1)::BIGINT AS __kr_rid FROM range(1000)")));
    EXPECT_FALSE(dense(write("gap.parquet", "SELECT (range * 2)::BIGINT AS __kr_rid FROM range(1000)")));
    EXPECT_FALSE(dense(write("nulls.parquet",
                             "SELECT CASE WHEN range = 5 THEN NULL ELSE range END::BIGINT AS __kr_rid FROM range(1000)")));
    EXPECT_FALSE(dense(write("int32.parquet", "SELECT range::INTEGER AS __kr_rid FROM range(1000)")));
    EXPECT_FALSE(dense(write("dense.parquet", "SELECT range::BIGINT AS __kr_rid, 'x' AS v FROM range(1000)"), "v"));
    EXPECT_FALSE(dense(dir_ / "dense.parquet", "__KR_RID"));
    EXPECT_FALSE(dense(dir_ / "missing.parquet"));

    // Our own writer records minimum and maximum without marking them exact: no proof.
    ASSERT_TRUE(platform::fs::write_file_atomic(dir_ / "own.parquet", sql::required_int64_parquet("__kr_rid", {2, 0, 1})));
    EXPECT_FALSE(dense(dir_ / "own.parquet"));
    EXPECT_EQ(parquet_file_row_count(env::system_env(), dir_ / "own.parquet"), 3u);
}

// The page of one query, its chunks read as they stream.
std::string page_of(sql::Connection& conn, const std::string& query, std::uint64_t offset = 0) {
    auto r = conn.query(query);
    if (!r) return "query failed: " + r.error().message();
    std::vector<std::string> names;
    for (const auto& c : r->columns()) names.push_back(c.name);
    std::vector<sql::DataChunk> chunks;
    for (;;) {
        auto c = r->next_chunk();
        if (!c) return "chunk failed: " + c.error().message();
        if (!*c) break;
        chunks.push_back(std::move(**c));
    }
    return platform::records::write_json_record(page_from_chunks(names, chunks, offset));
}

TEST_F(ParquetFooterFacts, CellEncoding) {
    struct Case {
        std::string select;
        std::string want;  // the single column's cells
    } cases[] = {
        {"SELECT x::SMALLINT AS c FROM (VALUES (5), (-3)) t(x)", R"(["5","-3"])"},
        {"SELECT x::TINYINT AS c FROM (VALUES (5), (NULL)) t(x)", R"(["5",null])"},
        {"SELECT x::BIGINT AS c FROM (VALUES (5), (-3)) t(x)", "[5,-3]"},
        {"SELECT x::INTEGER AS c FROM (VALUES (2147483647), (NULL)) t(x)", "[2147483647,null]"},
        {"SELECT 18446744073709551615::UBIGINT AS c", "[18446744073709551615]"},
        {"SELECT 4294967295::UINTEGER AS c", "[4294967295]"},
        {"SELECT x::DOUBLE AS c FROM (VALUES ('nan'), ('inf'), ('-inf'), ('1.5'), ('2')) t(x)", "[null,null,null,1.5,2.0]"},
        {"SELECT 0.1::FLOAT AS c", "[0.10000000149011612]"},
        {"SELECT x AS c FROM (VALUES (true), (false), (NULL)) t(x)", "[true,false,null]"},
        {R"(SELECT x AS c FROM (VALUES ('héllo "q"'), ('a much longer text than twelve bytes'), (NULL)) t(x))",
         R"(["héllo \"q\"","a much longer text than twelve bytes",null])"},
        {"SELECT x AS c FROM (VALUES ([1, NULL]), (NULL), ([])) t(x)", "[[1,null],null,[]]"},
        {"SELECT x AS c FROM (VALUES ([['a'], NULL]), ([[]])) t(x)", R"([[["a"],null],[[]]])"},
        // The engine types a bare NULL column as INTEGER, so its cells are nulls, not the empty text of
        // an untyped null column.
        {"SELECT NULL AS c FROM range(2)", "[null,null]"},
        {"SELECT x::DECIMAL(10, 2) AS c FROM (VALUES (123.45), (-0.05), (0)) t(x)", R"(["123.45","-0.05","0.00"])"},
        {"SELECT x::DECIMAL(4, 1) AS c FROM (VALUES (-999.9)) t(x)", R"(["-999.9"])"},
        {"SELECT x::DECIMAL(38, 10) AS c FROM (VALUES ('-1234567890123456789012345678.0123456789')) t(x)",
         R"(["-1234567890123456789012345678.0123456789"])"},
        {"SELECT x::DECIMAL(18, 0) AS c FROM (VALUES (42)) t(x)", R"(["42"])"},
        {"SELECT x::HUGEINT AS c FROM (VALUES ('-170141183460469231731687303715884105728')) t(x)",
         R"(["-170141183460469231731687303715884105728"])"},
        {"SELECT x::TIMESTAMP AS c FROM (VALUES ('2024-01-02 03:04:05.250'), ('2024-01-02 03:04:05'), ('1969-12-31 23:59:59.000001')) t(x)",
         R"(["2024-01-02T03:04:05.250","2024-01-02T03:04:05","1969-12-31T23:59:59.000001"])"},
        {"SELECT '2024-01-02 03:04:05.123456789'::TIMESTAMP_NS AS c", R"(["2024-01-02T03:04:05.123456789"])"},
        {"SELECT '2024-01-02 03:04:05'::TIMESTAMP_S AS c", R"(["2024-01-02T03:04:05"])"},
        {"SELECT '2024-01-02 03:04:05.5'::TIMESTAMP_MS AS c", R"(["2024-01-02T03:04:05.500"])"},
        {"SELECT '2024-01-02 03:04:05.25+00'::TIMESTAMPTZ AS c", R"(["2024-01-02T03:04:05.250Z"])"},
        {"SELECT x::DATE AS c FROM (VALUES ('2024-02-29'), ('0001-01-01')) t(x)", R"(["2024-02-29","0001-01-01"])"},
        {"SELECT '13:14:15.5'::TIME AS c", R"(["13:14:15.500"])"},
        {R"(SELECT '\x00\xFFab'::BLOB AS c)", R"(["00ff6162"])"},
        {"SELECT '00112233-4455-6677-8899-aabbccddeeff'::UUID AS c", R"(["00112233445566778899aabbccddeeff"])"},
        {"SELECT INTERVAL 1 DAY AS c", R"(["<err>"])"},
        {"SELECT x::DATE AS c FROM (VALUES ('infinity'), ('-infinity')) t(x)",
         R"(["ERROR: day 2147483647 is outside the calendar","ERROR: day -2147483647 is outside the calendar"])"},
        {"SELECT 'infinity'::TIMESTAMP AS c", R"(["ERROR: day 106751991 is outside the calendar"])"},
    };
    for (const auto& c : cases) {
        const std::string page = page_of(*conn_, c.select);
        const std::string head = R"({"headers":["c"],"columns":[)" + c.want + R"(],"next_offset":)";
        EXPECT_TRUE(page.starts_with(head)) << c.select << "\n" << page;
    }
}

TEST_F(ParquetFooterFacts, PageShape) {
    // No chunks: no headers, even though the query has columns.
    EXPECT_EQ(page_of(*conn_, "SELECT 1 AS a WHERE false", 40), R"({"headers":[],"columns":[],"next_offset":40})");
    EXPECT_EQ(page_of(*conn_, "SELECT 1::BIGINT AS b, 'x' AS a", 7), R"({"headers":["b","a"],"columns":[[1],["x"]],"next_offset":8})");

    // Several chunks append in order; the offset counts every row.
    auto r = conn_->query("SELECT range AS n FROM range(5000)");
    ASSERT_TRUE(r);
    std::vector<sql::DataChunk> chunks;
    while (auto c = r->next_chunk()) {
        ASSERT_TRUE(c) << c.error().message();
        if (!*c) break;
        chunks.push_back(std::move(**c));
    }
    ASSERT_GT(chunks.size(), 1u);
    const TablePage page = page_from_chunks({"n"}, chunks, 100);
    EXPECT_EQ(page.next_offset, 5100u);
    ASSERT_EQ(page.columns.size(), 1u);
    ASSERT_EQ(page.columns[0].size(), 5000u);
    EXPECT_EQ(page.columns[0][0], 0);
    EXPECT_EQ(page.columns[0][4999], 4999);

    TablePage noted{.headers = {}, .columns = {}, .next_offset = 3, .notice = "capped", .scan_info = ScanInfo{2, 1000, true}};
    EXPECT_EQ(platform::records::write_json_record(noted),
              R"({"headers":[],"columns":[],"next_offset":3,"notice":"capped","scan_info":{"files_considered":2,"row_budget":1000,"cap_applied":true}})");
}

}  // namespace
}  // namespace korvane::browse
