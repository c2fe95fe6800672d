#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "commands/fetch/fetch.hpp"
#include "commands/fetch/internal.hpp"
#include "platform/logging/logging.hpp"
#include "platform/objstore/s3.hpp"
#include "platform/objstore/test_support.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::commands::fetch {
namespace {

namespace fs = std::filesystem;
using platform::objstore::testing_support::rt;
using platform::objstore::testing_support::TempDir;

TEST(ParseFilters, Table) {
    struct Case {
        std::vector<std::string> raw;
        std::expected<FilterSpecs, std::string> want;
    };
    const Case cases[] = {
        {{"state=CA,NY,TX"}, FilterSpecs{{"state", {"CA", "NY", "TX"}}}},
        {{"  state \t= CA , NY,, TX\u3000"}, FilterSpecs{{"state", {"CA", "NY", "TX"}}}},
        {{"state=CA", "state=NY"}, FilterSpecs{{"state", {"CA", "NY"}}}},
        {{"a=b=c"}, FilterSpecs{{"a", {"b=c"}}}},
        {{"state=CA,CA"}, FilterSpecs{{"state", {"CA"}}}},
        {{}, FilterSpecs{}},
        {{"state"}, std::unexpected("bad --filter 'state', expected format 'COL=v1,v2'")},
        {{"state="}, std::unexpected("bad --filter 'state=', column or values are empty")},
        {{" =CA"}, std::unexpected("bad --filter ' =CA', column or values are empty")},
        {{"ok=1", "s= , ,"}, std::unexpected("bad --filter 's= , ,', column or values are empty")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_filters(c.raw), c.want) << (c.raw.empty() ? "" : c.raw.back());
}

TEST(Format, GroupedDigitsPrefixAndTable) {
    EXPECT_EQ(group_digits(0), "0");
    EXPECT_EQ(group_digits(999), "999");
    EXPECT_EQ(group_digits(1000), "1,000");
    EXPECT_EQ(group_digits(1234567), "1,234,567");
    EXPECT_TRUE(std::regex_match(worker_log_prefix(3), std::regex(R"(\d\d:\d\d:\d\d\.\d{3}  P03)")));
    EXPECT_TRUE(worker_log_prefix(123).ends_with("  P123"));
    EXPECT_EQ(pretty_table({"id", "name"}, {{"1", "alice"}, {"22", ""}}),
              "+----+-------+\n"
              "| id | name  |\n"
              "+----+-------+\n"
              "| 1  | alice |\n"
              "| 22 |       |\n"
              "+----+-------+");
    EXPECT_EQ(pretty_table({"a"}, {}), "+---+\n| a |\n+---+\n+---+");
    EXPECT_EQ(pretty_table({"名"}, {{"x"}}), "+----+\n| 名 |\n+----+\n| x  |\n+----+");
}

TEST(WhereExpression, RefusesWhatCouldLeaveTheExpression) {
    for (const char* ok : {"state = 'CA'", "a IN (1, 2) AND (b > 3)", "name = 'it''s (not'", "\"we)ird\" = 1", "x = E'\\')'"})
        EXPECT_TRUE(detail::check_where_expression(ok)) << ok;
    for (const char* bad : {"1=1) UNION ALL (SELECT 1", "1=1; DROP TABLE x", "a = 1 -- )", "a = /* ) */ 1", "(a = 1",
                            "a = 'open", "a = $$x$$"})
        EXPECT_FALSE(detail::check_where_expression(bad)) << bad;
}

// Captures the records of the fetch target, one text per record ("ERROR " before error ones).
class LogCapture {
public:
    LogCapture() {
        logging::set_sink(
            [this](const logging::Record& r) {
                if (r.target != kLogTarget) return;
                std::lock_guard lock(mu_);
                lines_.push_back((r.level == logging::Level::Error ? "ERROR " : "") + std::string(r.message));
            },
            logging::Level::Info);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Worker prefixes and the elapsed time vary: replace them with fixed texts.
std::vector<std::string> normalised(std::vector<std::string> lines) {
    static const std::regex prefix(R"(^\d\d:\d\d:\d\d\.\d{3}  P)");
    static const std::regex elapsed(R"(completed in \d+\.\d\ds$)");
    for (auto& l : lines) {
        l = std::regex_replace(l, prefix, "T  P");
        l = std::regex_replace(l, elapsed, "completed in X.XXs");
    }
    return lines;
}

void write_parquet(const fs::path& path, const std::string& select) {
    platform::sql::DatabaseConfig cfg;
    cfg.temp_directory = fs::temp_directory_path() / "korvane-fetch-test-spill";
    auto db = platform::sql::Database::open(cfg).value();
    auto conn = platform::sql::Connection::open(db).value();
    fs::create_directories(path.parent_path());
    auto r = conn.execute(fmt::format("COPY ({}) TO '{}' (FORMAT PARQUET)", select, path.string()));
    ASSERT_TRUE(r) << r.error().message();
}

struct RunOutput {
    Status status;
    std::vector<std::string> log;
    std::string out;
};

RunOutput run(commands::fetch::FetcherArgs args) {
    LogCapture capture;
    std::string out;
    auto sink = [&out](std::string_view s) { out += s; };
    Status st = rt().block_on(run_fetch_with(std::move(args), sink));
    return {st, normalised(capture.lines()), out};
}

commands::fetch::FetcherArgs args_for(const std::string& input) {
    commands::fetch::FetcherArgs a;
    a.input_path = input;
    a.concurrency = 1;
    return a;
}

class LocalFetch : public ::testing::Test {
protected:
    void SetUp() override {
        write_parquet(dir.path() / "data/a.parquet",
                      "SELECT * FROM (VALUES (1, 'CA', 'x'), (2, 'NY', NULL), (3, 'CA', 'y')) t(id, state, tag)");
        write_parquet(dir.path() / "data/sub/b.parquet",
                      "SELECT * FROM (VALUES (4, 'TX', 'x'), (5, 'CA', 'z')) t(id, state, tag)");
        dir.write("data/notes.csv", "not parquet");
    }
    std::string data() const { return (dir.path() / "data").string(); }
    TempDir dir;
};

TEST_F(LocalFetch, PreviewCountsAndReport) {
    auto a = args_for(data());
    a.sample_limit = 2;
    a.filters = {"state=CA,NY,WA"};
    a.distinct = {"tag", "state"};
    auto r = run(a);
    ASSERT_TRUE(r.status) << r.status.error().message();
    std::string fa = "file://" + data() + "/a.parquet", fb = "file://" + data() + "/sub/b.parquet";
    EXPECT_EQ(r.log, (std::vector<std::string>{
                         "🔍 Discovering Parquet files in " + data() + "...",
                         "📂 Found 2 files. Distributing across 1 workers.",
                         "\n--- 📝 Schema & Sample (from " + fa + ") ---",
                         "  - id: Int32",
                         "  - state: Utf8",
                         "  - tag: Utf8",
                         "\nSample Rows:",
                         "-------------------------------------------------",
                         "T  P01 start - 2 files",
                         "T  P01 [1/2] processing " + fa,
                         "T  P01 [1/2] 3 rows",
                         "T  P01 [2/2] processing " + fb,
                         "T  P01 [2/2] 2 rows",
                         "T  P01 done - processed 5 rows",
                         "\n--- 📊 Final Report ---",
                         "Total Rows Processed: 5",
                         "\nFilter Counts:",
                         "  Column 'state':",
                         "    - 'CA': 3",
                         "    - 'NY': 1",
                         "\nExact Distinct Counts:",
                         "  - 'state': 3",
                         "  - 'tag': 3",
                         "\n✅ Fetch completed in X.XXs",
                     }));
    EXPECT_EQ(r.out,
              "+----+-------+-----+\n"
              "| id | state | tag |\n"
              "+----+-------+-----+\n"
              "| 1  | CA    | x   |\n"
              "| 2  | NY    |     |\n"
              "+----+-------+-----+\n");
}

TEST_F(LocalFetch, WhereExpressionAndWorkerGroups) {
    for (int i = 0; i < 3; ++i)
        write_parquet(dir.path() / fmt::format("many/f{}.parquet", i), fmt::format("SELECT range AS v FROM range({})", 1000 * (i + 1)));
    auto a = args_for((dir.path() / "many").string());
    a.concurrency = 8;
    a.where_expr = "v >= 500";
    a.sample_limit = 0;
    auto r = run(a);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.log[1], "📂 Found 3 files. Distributing across 8 workers.");
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(), [](const auto& l) { return l.ends_with("start - 1 files"); }), 3);
    for (const char* w : {"T  P01 done - processed 500 rows", "T  P02 done - processed 1,500 rows",
                          "T  P03 done - processed 2,500 rows", "Total Rows Processed: 4,500"})
        EXPECT_NE(std::find(r.log.begin(), r.log.end(), w), r.log.end()) << w;
    EXPECT_EQ(r.out, "+---+\n| v |\n+---+\n+---+\n");
}

TEST_F(LocalFetch, ExpressionThatEscapesItsParenthesesFailsTheWorkers) {
    auto a = args_for(data());
    a.where_expr = "1=1) UNION ALL (SELECT 1";
    auto r = run(a);
    ASSERT_TRUE(r.status);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "ERROR A worker failed: Error during planning: --where-expr must be a single SQL expression "
                        "(unbalanced parentheses)"),
              r.log.end());
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "Total Rows Processed: 0"), r.log.end());
}

TEST_F(LocalFetch, FailedWorkerIsLeftOutOfTheTotals) {
    dir.write("mixed/a.parquet", "PAR1 this is not parquet");
    write_parquet(dir.path() / "mixed/b.parquet", "SELECT 1 AS v");
    write_parquet(dir.path() / "mixed/c.parquet", "SELECT 2 AS v UNION ALL SELECT 3");
    // File a is the preview file only when it sorts first: use b as the preview by naming.
    fs::rename(dir.path() / "mixed/a.parquet", dir.path() / "mixed/z.parquet");
    auto a = args_for((dir.path() / "mixed").string());
    a.concurrency = 2;  // group 0: b, z; group 1: c
    auto r = run(a);
    ASSERT_TRUE(r.status) << r.status.error().message();
    auto failed = std::find_if(r.log.begin(), r.log.end(), [](const auto& l) { return l.starts_with("ERROR A worker failed: "); });
    ASSERT_NE(failed, r.log.end());
    EXPECT_NE(failed->find((dir.path() / "mixed/z.parquet").string()), std::string::npos) << *failed;
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "Total Rows Processed: 2"), r.log.end());
}

TEST_F(LocalFetch, EmptyFolderEndsEarly) {
    fs::create_directories(dir.path() / "empty");
    auto r = run(args_for((dir.path() / "empty").string()));
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.log, (std::vector<std::string>{"🔍 Discovering Parquet files in " + (dir.path() / "empty").string() + "...",
                                               "❌ No Parquet files found."}));
}

TEST_F(LocalFetch, ErrorsEndTheRun) {
    dir.write("bad/not.parquet", "this is not a parquet file at all");
    auto good = fs::path(dir.path() / "data/a.parquet");
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    dir.write("trunc/t.parquet", bytes.substr(0, bytes.size() / 2));
    struct Case {
        std::string input;
        std::vector<std::string> filters;
        std::string starts;
    };
    const Case cases[] = {
        {(dir.path() / "none.parquet").string(), {}, "Object Store error: Object at location " + (dir.path() / "none.parquet").string() + " not found"},
        {(dir.path() / "bad/not.parquet").string(), {}, "Invalid Input Error: "},
        {(dir.path() / "trunc").string(), {}, "Invalid Input Error: "},
        {data(), {"state"}, "Execution error: bad --filter 'state', expected format 'COL=v1,v2'"},
        {"s3:data", {}, "Execution error: Invalid S3 URL: s3:data"},
        {"gs:data", {}, "Execution error: Invalid GS URL: gs:data"},
    };
    for (const auto& c : cases) {
        auto a = args_for(c.input);
        a.filters = c.filters;
        auto r = run(a);
        ASSERT_FALSE(r.status) << c.input;
        EXPECT_TRUE(r.status.error().message().starts_with(c.starts)) << r.status.error().message();
        // Engine messages name the file as the user gave it, never a staging path.
        EXPECT_EQ(r.status.error().message().find("korvane-stage-"), std::string::npos) << r.status.error().message();
        EXPECT_EQ(r.status.error().message().find("LINE 1"), std::string::npos) << r.status.error().message();
    }
    auto bad_filter = run([&] {
        auto a = args_for(data());
        a.filters = {"state"};
        return a;
    }());
    EXPECT_EQ(bad_filter.log.back(), "-------------------------------------------------");
}

TEST_F(LocalFetch, ApproximateBranchChecksTheExpressionOverAllFiles) {
    auto a = args_for(data());
    a.approx_distinct = true;
    a.where_expr = "no_such_column = 1";
    a.sample_limit = 0;
    auto r = run(a);
    ASSERT_FALSE(r.status);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "\nApproximate Distinct Counts (across all files):"), r.log.end());
    a.where_expr = "state = 'CA'";
    a.distinct = {"tag"};
    r = run(a);
    ASSERT_TRUE(r.status) << r.status.error().message();
    auto heading = std::find(r.log.begin(), r.log.end(), "\nApproximate Distinct Counts (across all files):");
    ASSERT_NE(heading, r.log.end());
    EXPECT_EQ(*(heading + 1), "  - 'tag': 3");
}

// The same run against a real S3-compatible server, credentials from a profile file.
TEST(S3Fetch, ListsStagesAndCountsObjects) {
    platform::objstore::testing_support::S3Server server;
    KORVANE_S3_SERVER_OR_SKIP(server);
    TempDir dir;
    platform::objstore::testing_support::EnvGuard env;
    for (const char* k : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_CONFIG_FILE"})
        env.set(k, std::nullopt);
    env.set("AWS_ENDPOINT", server.endpoint());
    env.set("AWS_ALLOW_HTTP", "true");
    env.set("AWS_SHARED_CREDENTIALS_FILE",
            dir.write("credentials", "[tests]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n").string());
    ASSERT_TRUE(platform::objstore::testing_support::create_bucket(server, "fetch-bkt", "S3RVER", "S3RVER"));

    auto cfg = platform::objstore::s3_config_from_env();
    cfg.bucket = "fetch-bkt";
    cfg.access_key_id = "S3RVER";
    cfg.secret_access_key = "S3RVER";
    auto store = platform::objstore::make_s3_store(cfg).value();
    write_parquet(dir.path() / "a.parquet", "SELECT * FROM (VALUES (1, 'CA'), (2, 'NY')) t(id, state)");
    write_parquet(dir.path() / "b.parquet", "SELECT 3 AS id, 'CA' AS state");
    auto bad = dir.write("bad.parquet", "definitely not parquet");
    ASSERT_TRUE(rt().block_on(store->put_file("data/a.parquet", dir.path() / "a.parquet")));
    ASSERT_TRUE(rt().block_on(store->put_file("data/x/b.parquet", dir.path() / "b.parquet")));
    ASSERT_TRUE(rt().block_on(store->put_file("bad/x.parquet", bad)));

    auto a = args_for("s3://fetch-bkt/data/");
    a.aws_profile = "tests";
    a.filters = {"state=CA"};
    auto r = run(a);
    ASSERT_TRUE(r.status) << r.status.error().message();
    for (const char* line : {"\n--- 📝 Schema & Sample (from s3://fetch-bkt/data/a.parquet) ---",
                             "T  P01 [1/2] processing s3://fetch-bkt/data/a.parquet",
                             "T  P01 [2/2] processing s3://fetch-bkt/data/x/b.parquet", "Total Rows Processed: 3",
                             "    - 'CA': 2"})
        EXPECT_NE(std::find(r.log.begin(), r.log.end(), line), r.log.end()) << line;

    struct Case {
        std::string input;
        std::string starts;
        std::string contains;
    };
    const Case cases[] = {
        {"s3://fetch-bkt/data/none.parquet", "Object Store error: Object at location data/none.parquet not found", ""},
        {"s3://fetch-bkt/bad/x.parquet", "Invalid Input Error: ", "s3://fetch-bkt/bad/x.parquet"},
        {"s3://no-such-bucket/data", "Object Store error: Error performing GET ", "NoSuchBucket"},
    };
    for (const auto& c : cases) {
        auto args = args_for(c.input);
        args.aws_profile = "tests";
        auto e = run(args);
        ASSERT_FALSE(e.status) << c.input;
        EXPECT_TRUE(e.status.error().message().starts_with(c.starts)) << e.status.error().message();
        EXPECT_NE(e.status.error().message().find(c.contains), std::string::npos) << e.status.error().message();
    }
}

}  // namespace
}  // namespace korvane::commands::fetch
