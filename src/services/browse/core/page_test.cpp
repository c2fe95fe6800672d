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

}  // namespace
}  // namespace korvane::browse
