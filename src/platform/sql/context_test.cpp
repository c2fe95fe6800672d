#include "platform/sql/context.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::platform::sql {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / fmt::format("kv-sqlctx-{}", ::getpid());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        auto ctx = QueryContext::open();
        ASSERT_TRUE(ctx) << ctx.error().message();
        ctx_.emplace(std::move(*ctx));
    }
    void TearDown() override {
        ctx_.reset();
        stdfs::remove_all(dir_);
    }
    stdfs::path dir_;
    std::optional<QueryContext> ctx_;
};

TEST_F(ContextTest, DescribesTypesInTheArrowModel) {
    auto fields = ctx_->describe(
        "SELECT 1::BIGINT AS a, 'x' AS b, 1.25::DECIMAL(5,2) AS c, TIMESTAMP '2020-01-01' AS d, ['x'] AS e, [1] AS f, "
        "1::INTEGER AS g, DATE '2020-01-01' AS h");
    ASSERT_TRUE(fields) << fields.error().message();
    std::vector<std::string> types;
    for (const auto& f : *fields) types.push_back(f.type);
    EXPECT_EQ(types, (std::vector<std::string>{"Int64", "Utf8", "Decimal128(5, 2)", "Timestamp(Microsecond, None)",
                                               "List(Utf8)", "List(Int32)", "Int32", "Date32"}));
    EXPECT_TRUE((*fields)[4].list_of_text);
    EXPECT_FALSE((*fields)[5].list_of_text);
    // Planning runs nothing and reports the engine's error.
    auto bad = ctx_->describe("SELECT nosuch FROM range(3)");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), StartsWith("Binder Error"));
}

TEST_F(ContextTest, RegisteredRelationsAreDroppedWithTheContext) {
    auto name = ctx_->register_view("SELECT 7 AS x");
    ASSERT_TRUE(name) << name.error().message();
    ASSERT_TRUE(ctx_->register_view_as("input", "SELECT 1 AS x"));
    ASSERT_TRUE(ctx_->register_view_as("input", "SELECT 2 AS x"));  // replaced, not refused
    auto rows = ctx_->connection().query(fmt::format("SELECT CAST(x + (SELECT x FROM input) AS BIGINT) FROM {}", *name));
    ASSERT_TRUE(rows) << rows.error().message();
    auto got = rows->rows();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (std::vector<std::vector<Value>>{{std::int64_t{9}}}));
    // Views are connection-local: another context does not see them.
    auto other = QueryContext::open();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->connection().query("SELECT * FROM input"));
}

TEST_F(ContextTest, TextPredicatesSeeNullsAndListElements) {
    auto pred = std::make_shared<const TextPredicate>([](std::string_view s) { return s.find("ar") != s.npos; });
    ASSERT_TRUE(ctx_->register_text_predicate("__t_scalar", false, "v1", pred));
    ASSERT_TRUE(ctx_->register_text_predicate("__t_list", true, "v1", pred));
    auto r = ctx_->connection().query(
        "SELECT __t_scalar(v) AS s, NOT __t_scalar(v) AS ns, __t_list(l) AS l FROM (VALUES "
        "('Paris', ['x', NULL, 'bar']), (NULL, NULL), ('Rome', []), ('Rome', [NULL])) t(v, l)");
    ASSERT_TRUE(r) << r.error().message();
    auto rows = r->rows();
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::vector<Value>> want = {
        {true, false, true}, {false, true, false}, {false, true, false}, {false, true, false}};
    EXPECT_EQ(*rows, want);
}

TEST_F(ContextTest, CopyPublishesWholeFilesOnly) {
    stdfs::path target = dir_ / "out.parquet";
    ASSERT_TRUE(ctx_->copy_to_file("SELECT range AS x FROM range(5000)", target, "FORMAT PARQUET"));
    EXPECT_EQ(*local_parquet_row_count("file://" + target.string()), 5000);

    // A statement that fails half way leaves the earlier file and no temporary file.
    auto s = ctx_->copy_to_file("SELECT CASE WHEN range < 4000 THEN range ELSE error('boom') END AS x FROM range(5000)",
                                target, "FORMAT PARQUET");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("boom"));
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.parquet"});
    EXPECT_EQ(*local_parquet_row_count(target.string()), 5000);

    std::ofstream(dir_ / "not.parquet") << "plain text";
    EXPECT_FALSE(local_parquet_row_count((dir_ / "not.parquet").string()));
    EXPECT_FALSE(local_parquet_row_count((dir_ / "missing.parquet").string()));
}

TEST_F(ContextTest, PathsWithGlobCharactersNameOneFile) {
    // Each name beside one its glob reading would also match, so a glob shows up as extra rows.
    const std::vector<std::string> names = {"a[1].parquet", "b*.parquet", "c?.parquet", "d{x}.parquet", "e]].parquet"};
    const std::vector<std::string> decoys = {"a1.parquet", "bzz.parquet", "cz.parquet", "dx.parquet", "e.parquet"};
    int v = 0;
    for (const auto* group : {&names, &decoys})
        for (const auto& n : *group) {
            std::string path = (dir_ / n).string();
            ASSERT_TRUE(ctx_->connection().execute(
                fmt::format("COPY (SELECT CAST({} AS BIGINT) AS v) TO {} (FORMAT PARQUET)", ++v, *quote_literal(path))));
        }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string path = (dir_ / names[i]).string();
        auto scan = read_parquet_sql({path});
        ASSERT_TRUE(scan);
        auto r = ctx_->connection().query(fmt::format("SELECT v FROM {}", *scan));
        ASSERT_TRUE(r) << r.error().message();
        auto rows = r->rows();
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(*local_parquet_row_count(path), 1);
    }
}

TEST_F(ContextTest, DeadlineInterruptsALongStatement) {
    auto start = std::chrono::steady_clock::now();
    Status s;
    {
        Deadline d(ctx_->connection(), std::chrono::milliseconds(50));
        s = ctx_->connection().execute("SELECT count(*) FROM range(10000000000) a WHERE a.range % 7 = 3");
        EXPECT_TRUE(d.expired());
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr("Interrupted"));
    EXPECT_EQ(s.error().kind(), ErrorKind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(ctx_->connection().execute("SELECT 1"));  // still usable
}

TEST(Engine, IsOneDatabaseWithItsOwnSpillDirectory) {
    auto a = engine();
    auto b = engine();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(configure_engine({}));  // too late once open
    EXPECT_GT(engine_threads(), 0u);
}

TEST(SqlText, ReadParquetQuotesEveryPath) {
    EXPECT_EQ(*read_parquet_sql({"/a/it's.parquet", "/b.parquet"}),
              "read_parquet(['/a/it''s.parquet', '/b.parquet'], hive_partitioning = false)");
    EXPECT_FALSE(read_parquet_sql({std::string("a\0b", 3)}));
    struct Case {
        Error error;
        ErrorKind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {planning_error("x"), ErrorKind::Planning, "Error during planning: x"},
        {execution_error("y"), ErrorKind::Execution, "Execution error: y"},
        {object_store_error("z"), ErrorKind::ObjectStore, "Object Store error: z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
    }
}

}  // namespace
}  // namespace korvane::platform::sql

namespace korvane::platform::sql {
namespace {

// Directories of ended processes go; this process's own, live owners' and other names stay.
TEST(Engine, SweepsOnlySpillDirectoriesOfEndedProcesses) {
    namespace stdfs = std::filesystem;
    stdfs::path parent = stdfs::temp_directory_path() / fmt::format("kv-spill-sweep-{}", ::getpid());
    stdfs::remove_all(parent);
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::vector<std::string> kept{fmt::format("pid-{}", ::getpid()), fmt::format("pid-{}", ::getppid()),
                                        "pid-12x", "other", "pid--3"};
    const std::string gone = fmt::format("pid-{}", ended);
    for (const auto& name : kept) stdfs::create_directories(parent / name / "sub");
    stdfs::create_directories(parent / gone / "sub");
    std::ofstream(parent / gone / "sub" / "spill.bin") << "x";

    remove_stale_spill_dirs(env::system_env(), parent);
    for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(parent / name)) << name;
    EXPECT_FALSE(stdfs::exists(parent / gone));
    stdfs::remove_all(parent);
}

}  // namespace
}  // namespace korvane::platform::sql
