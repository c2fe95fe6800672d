#include "services/api/parquet_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/sql/quote.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::api {
namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;

class ParquetFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kv-pq-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "tmp");
        auto db = sql::Database::open(sql::DatabaseConfig{.temp_directory = root_ / "tmp"});
        ASSERT_TRUE(db) << db.error().chain_text();
        db_.emplace(std::move(*db));
        fs::remove_all(root_ / "tmp");
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(root_);
    }
    // A Parquet file of `rows` rows at `rel`.
    void parquet(const std::string& rel, int rows) {
        auto p = root_ / rel;
        fs::create_directories(p.parent_path());
        auto conn = sql::Connection::open(*db_);
        ASSERT_TRUE(conn);
        auto lit = sql::path_literal(p.string());
        ASSERT_TRUE(lit);
        auto done = conn->execute("COPY (SELECT range AS x FROM range(" + std::to_string(rows) + ")) TO " + *lit +
                                  " (FORMAT PARQUET)");
        ASSERT_TRUE(done) << done.error().chain_text();
    }
    void text(const std::string& rel, const std::string& content) {
        auto p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    std::vector<std::string> names(const ParquetFileSet& s) {
        std::vector<std::string> out;
        for (const auto& f : s.files) out.push_back(fs::relative(f, root_).string());
        return out;
    }

    fs::path root_;
    std::optional<sql::Database> db_;
};

TEST_F(ParquetFiles, WalkOrderFiltersAndSkips) {
    parquet("b.parquet", 2);
    parquet("a.parquet", 3);
    parquet("x/x1.parquet", 1);
    parquet("y/y1.parquet", 1);
    parquet("y/z/DATA.PARQUET", 1);
    parquet(".hidden.parquet", 1);
    parquet(".dir/in.parquet", 1);
    text("notes.txt", "x");
    text("x.parquet.bak", "x");
    text("broken.parquet", "not parquet");
    fs::create_directory_symlink(root_ / "x", root_ / "link");

    auto s = collect_parquet_files(root_, 1000, 1000);
    ASSERT_TRUE(s) << s.error().chain_text();
    EXPECT_EQ(names(*s), (std::vector<std::string>{"a.parquet", "b.parquet", "y/y1.parquet", "y/z/DATA.PARQUET",
                                                   "x/x1.parquet"}));
    EXPECT_EQ(s->total_rows, 8u);
    EXPECT_GT(s->total_bytes, 0u);
    EXPECT_FALSE(s->cap_applied);
}

TEST_F(ParquetFiles, BudgetsAndSingleFiles) {
    parquet("a.parquet", 60);
    parquet("b.parquet", 60);
    parquet("c.parquet", 30);
    struct Case {
        std::uint64_t rows, files;
        std::vector<std::string> want;
        bool capped;
    };
    const std::vector<Case> cases = {
        {100, 10, {"a.parquet", "b.parquet"}, true},  // the row budget is soft
        {1000, 2, {"a.parquet", "b.parquet"}, true},  // the file budget is exact
        {150, 10, {"a.parquet", "b.parquet", "c.parquet"}, true},
        {151, 10, {"a.parquet", "b.parquet", "c.parquet"}, false},
    };
    for (const auto& c : cases) {
        auto s = collect_parquet_files(root_, c.rows, c.files);
        ASSERT_TRUE(s);
        EXPECT_EQ(names(*s), c.want) << c.rows << "/" << c.files;
        EXPECT_EQ(s->cap_applied, c.capped) << c.rows << "/" << c.files;
    }
    // One file is returned whole whatever the budget.
    auto one = collect_parquet_files(root_ / "a.parquet", 1, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->total_rows, 60u);
    EXPECT_FALSE(one->cap_applied);
}

TEST_F(ParquetFiles, Refusals) {
    text("broken.parquet", "nope");
    text("data.csv", "a\n1\n");
    fs::create_directories(root_ / "store" / ".Korvane-Research" / "r");
    fs::create_directory_symlink(root_ / "store" / ".Korvane-Research", root_ / "alias");
    fs::create_directories(root_ / "empty");

    EXPECT_FALSE(collect_parquet_files(root_ / "missing", 0, 0));
    auto research = collect_parquet_files(root_ / "alias" / "r", 10, 10);
    ASSERT_FALSE(research);
    EXPECT_EQ(research.error().message(), "research storage requires an authorized artifact reference");
    auto budget = collect_parquet_files(root_ / "empty", 0, 10);
    ASSERT_FALSE(budget);
    EXPECT_EQ(budget.error().message(), "row_budget and max_files must both be > 0");
    auto csv = collect_parquet_files(root_ / "data.csv", 10, 10);
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error().message(), "not a .parquet file: " + (root_ / "data.csv").string());
    EXPECT_FALSE(collect_parquet_files(root_ / "broken.parquet", 10, 10));
    auto empty = collect_parquet_files(root_ / "empty", 10, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
    EXPECT_FALSE(empty->cap_applied);
}

}  // namespace
}  // namespace korvane::api
