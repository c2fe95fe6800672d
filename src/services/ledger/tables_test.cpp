#include "services/ledger/tables.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sql/context.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace sql = platform::sql;
using platform::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

platform::async::Runtime& rt() {
    static platform::async::Runtime r(platform::async::Runtime::Options{.workers = 2, .blocking_threads = 2});
    return r;
}

class TablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() /
                fmt::format("kv-tables-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        root_ = stdfs::canonical(root_);
    }
    void TearDown() override { stdfs::remove_all(root_); }

    // Writes `select` as a Parquet part at `final` the way the flush does: engine output under a
    // temporary name, flushed, renamed without replacing anything, directory flushed.
    Status write_part(penv::Env& env, const stdfs::path& final, const std::string& select) {
        KV_TRY_VOID(platform::fs::create_dirs_durable(final.parent_path(), env));
        stdfs::path tmp = final.string() + ".tmp";
        KV_TRY(auto ctx, sql::QueryContext::open());
        KV_TRY(std::string target, sql::quote_literal(tmp.string()));
        KV_TRY_VOID(ctx.connection().execute(fmt::format("COPY ({}) TO {} (FORMAT PARQUET)", select, target)));
        KV_TRY(penv::File f, penv::open_file(env, tmp, O_RDONLY));
        if (env.fsync(f.fd()) != 0) return std::unexpected(Error("sync part", penv::os_error(errno)));
        f.reset();
        if (env.rename_no_replace(tmp.c_str(), final.c_str()) != 0) return std::unexpected(Error("rename part", penv::os_error(errno)));
        return platform::fs::sync_directory(final.parent_path(), env);
    }

    // Rows of the table read with read_parquet over exactly the files the log names.
    std::vector<std::vector<sql::Value>> read_rows(const LedgerTable& t, const std::string& columns) {
        std::vector<std::string> files;
        for (const auto& v : active_file_views(t)) files.push_back(v.path.string());
        if (files.empty()) return {};
        auto ctx = sql::QueryContext::open();
        EXPECT_TRUE(ctx);
        auto src = sql::read_parquet_sql(files, true);
        EXPECT_TRUE(src) << src.error().message();
        auto rows = ctx->connection().query(fmt::format("SELECT {} FROM {} ORDER BY 1", columns, *src));
        EXPECT_TRUE(rows) << rows.error().message();
        auto out = rows->rows();
        EXPECT_TRUE(out);
        return *out;
    }

    stdfs::path root_;
};

TEST_F(TablesTest, TableRootUrlAndPartitionDirectoryNames) {
    auto loc = ledger_table_root(penv::Env::system(), root_, "api_request", "tenant_user_id");
    ASSERT_TRUE(loc) << loc.error().chain_text();
    EXPECT_EQ(loc->dir, root_ / "parquet" / "schema=api_request" / "tenant_user_id");
    EXPECT_TRUE(stdfs::is_directory(loc->dir));
    EXPECT_EQ(loc->url, "file://" + loc->dir.string() + "/");
    auto back = delta_url_to_path(loc->url);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, loc->dir);
    auto s3 = delta_url_to_path("s3://bucket/x/");
    ASSERT_FALSE(s3);
    EXPECT_EQ(s3.error().message(), "non-file delta url");

    struct Case {
        std::string value, want;
    } cases[] = {
        {"2024-05-01", "date=2024-05-01"},
        {"2024-05-01T13:05", "date=2024-05-01T13%3A05"},
        {"a/b\\c%d=e", "date=a%2Fb%5Cc%25d%3De"},
        {"x y", "date=x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(partition_dir_name("date", c.value), c.want) << c.value;
    EXPECT_EQ(partition_dir("2024-05-01", 7, false), stdfs::path("date=2024-05-01/bucket=0007"));
    EXPECT_EQ(partition_dir("2024-05-01", 12345, true), stdfs::path("bucket=12345/date=2024-05-01"));
}

TEST_F(TablesTest, AddActionOfAStagedPart) {
    stdfs::path dir = root_ / "t";
    stdfs::path file = dir / partition_dir("2024-05-01T13:00", 7, false) / "part-00000001.parquet";
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "12345";
    auto a = delta_add_action(penv::Env::system(), StagedPart{file, "2024-05-01T13:00", 7, R"({"numRecords":1})"}, dir, true);
    ASSERT_TRUE(a) << a.error().chain_text();
    // The log path is a URI of the escaped directory name, so decoding it gives the name on disk.
    EXPECT_EQ(a->path, "date=2024-05-01T13%253A00/bucket=0007/part-00000001.parquet");
    EXPECT_EQ(percent_decode(a->path), "date=2024-05-01T13%3A00/bucket=0007/part-00000001.parquet");
    EXPECT_EQ(a->partition_values, (std::map<std::string, std::string>{{"date", "2024-05-01T13:00"}, {"bucket", "0007"}}));
    EXPECT_EQ(a->size, 5);
    EXPECT_GT(a->modification_time, 0);
    EXPECT_TRUE(a->data_change);
    EXPECT_EQ(a->stats, R"({"numRecords":1})");

    auto outside = delta_add_action(penv::Env::system(), StagedPart{root_ / "other.parquet", "d", 0, {}}, dir, true);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(), fmt::format("parquet path {} is not under table root {}", (root_ / "other.parquet").string(), dir.string()));
    auto missing = delta_add_action(penv::Env::system(), StagedPart{dir / "nope.parquet", "d", 0, {}}, dir, true);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("stat "));
}

TEST_F(TablesTest, TableSchemaWithPartitions) {
    auto names = [](const TableSchema& s) {
        std::vector<std::string> out;
        for (const auto& c : s) out.push_back(c.name);
        return out;
    };
    TableColumn a{"a", ColumnType::int64}, b{"b", ColumnType::utf8}, date{"date", ColumnType::utf8}, bucket{"bucket", ColumnType::int64};
    EXPECT_THAT(names(table_schema_with_partitions({a, b})), ElementsAre("a", "b", "date", "bucket"));
    EXPECT_THAT(names(table_schema_with_partitions({a, date})), ElementsAre("a", "date", "bucket"));
    EXPECT_THAT(names(table_schema_with_partitions({a, bucket, b})), ElementsAre("a", "bucket", "b", "date"));
    EXPECT_THAT(names(table_schema_with_partitions({})), ElementsAre("date", "bucket"));
    EXPECT_THAT(names(table_schema_with_partitions({{"Date", ColumnType::utf8}})), ElementsAre("Date", "date", "bucket"));
    auto full = table_schema_with_partitions({a});
    EXPECT_EQ(full[1], (TableColumn{"date", ColumnType::utf8, false}));
    EXPECT_EQ(table_schema_with_partitions({a, bucket})[1].type, ColumnType::int64);  // kept as it was
}

TEST_F(TablesTest, OrderingKey) {
    struct Case {
        std::string json;
        std::int64_t want;
    } cases[] = {
        {R"({"t":1700000000000})", 1700000000000},
        {R"({"t":" 42 "})", 42},
        {R"({"t":"+5"})", 5},
        {R"({"t":"-0"})", 0},
        {R"({"t":"-17"})", -17},
        {R"({"t":18446744073709551615})", -1},
        {R"({"t":"4.2"})", kNoOrderingKey},
        {R"({"t":"1e3"})", kNoOrderingKey},
        {R"({"t":""})", kNoOrderingKey},
        {R"({"t":"-"})", kNoOrderingKey},
        {R"({"t":"1 000"})", kNoOrderingKey},
        {R"({"t":"9223372036854775808"})", kNoOrderingKey},
        {R"({"t":1.5})", kNoOrderingKey},
        {R"({"t":true})", kNoOrderingKey},
        {R"({"t":null})", kNoOrderingKey},
        {R"({"u":1})", kNoOrderingKey},
    };
    for (const auto& c : cases) EXPECT_EQ(json_field_i64(Value::parse(c.json), "t"), c.want) << c.json;

    std::vector<Value> events = {Value::parse(R"({"t":5,"n":1})"), Value::parse(R"({"n":2})"), Value::parse(R"({"t":3,"n":3})"),
                                 Value::parse(R"({"t":5,"n":4})")};
    sort_events_by_key(events, "t");
    std::vector<int> order;
    for (const auto& e : events) order.push_back(e["n"].get<int>());
    EXPECT_THAT(order, ElementsAre(2, 3, 1, 4));
}

TEST_F(TablesTest, LegacyScanListsPartitionFilesOnly) {
    stdfs::path dir = root_ / "t";
    auto touch = [&](const std::string& rel) {
        stdfs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << "x";
    };
    touch("date=2024-01-05/bucket=7/a.parquet");
    touch("bucket=7/date=2024-01-06/b.parquet");
    touch("bucket=abc/date=2024-01-05/c.parquet");
    for (const char* skip : {"date=2024-01-05/x.parquet", "date=2024-01-05/date=2024-01-06/a.parquet", "_delta_log/date=1/bucket=1/z.parquet",
                             "date=2024-01-05/bucket=7/a.parquet.tmp", "date=2024-01-05/bucket=7/a.PARQUET",
                             "date=2024-01-05/bucket=7/notes.txt", "date=2024-01-05/bucket=7/.parquet"})
        touch(skip);
    auto scanned = scan_legacy_parquet(penv::Env::system(), dir);
    ASSERT_TRUE(scanned) << scanned.error().chain_text();
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto& a : *scanned) got[a.path] = {a.partition_values.at("date"), a.partition_values.at("bucket")};
    EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::string>>{
                       {"date=2024-01-05/bucket=7/a.parquet", {"2024-01-05", "0007"}},
                       {"bucket=7/date=2024-01-06/b.parquet", {"2024-01-06", "0007"}},
                       {"bucket=abc/date=2024-01-05/c.parquet", {"2024-01-05", "0000"}},
                   }));
    auto none = scan_legacy_parquet(penv::Env::system(), root_ / "absent");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(TablesTest, ReconcileAdoptsOrphanPartsInOneCommitAndDeletesCompactOutputs) {
    stdfs::path dir = root_ / "t";
    auto created = create_delta_table(penv::Env::system(), dir, table_schema_with_partitions({{"n", ColumnType::int64}}), 60);
    ASSERT_TRUE(created);
    LedgerTable t = std::move(*created);
    auto touch = [&](const std::string& rel) {
        stdfs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << "x";
    };
    touch("date=2024-05-01/bucket=0001/known.parquet");
    touch("date=2024-05-01/bucket=0001/gone.parquet");
    auto known = delta_add_action(penv::Env::system(), {dir / "date=2024-05-01/bucket=0001/known.parquet", "2024-05-01", 1, {}}, dir, true);
    auto gone = delta_add_action(penv::Env::system(), {dir / "date=2024-05-01/bucket=0001/gone.parquet", "2024-05-01", 1, {}}, dir, true);
    ASSERT_TRUE(commit_delta_actions(t, {*known, *gone}, {}));
    RemoveFile rm;
    rm.path = gone->path;
    ASSERT_TRUE(commit_delta_actions(t, {}, {rm}));
    for (const char* orphan : {"date=2024-05-01/bucket=0001/o1.parquet", "date=2024-05-01/bucket=0002/o2.parquet",
                               "date=2024-05-02/bucket=0001/o3.parquet", "date=2024-05-01/bucket=0001/compact-1.parquet",
                               "date=2024-05-01/bucket=0001/o4.parquet.tmp"})
        touch(orphan);
    auto adopted = reconcile_delta_table(t);
    ASSERT_TRUE(adopted) << adopted.error().chain_text();
    EXPECT_EQ(*adopted, 3u);
    EXPECT_EQ(t.version(), 3);  // one commit for all three
    EXPECT_FALSE(stdfs::exists(dir / "date=2024-05-01/bucket=0001/compact-1.parquet"));
    EXPECT_FALSE(t.snapshot().files.contains("date=2024-05-01/bucket=0001/gone.parquet"));  // a tombstone is never adopted
    EXPECT_EQ(t.snapshot().files.size(), 4u);
    auto again = reconcile_delta_table(t);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(t.version(), 3);
}

TEST_F(TablesTest, WrittenTablesReadBackThroughTheFilesTheLogNames) {
    LedgerTables tables(penv::Env::system(), root_, 3600);
    // A reader's first look finds no table and remembers that.
    auto absent = rt().block_on(tables.open_delta_table("orders", "all"));
    ASSERT_TRUE(absent) << absent.error().chain_text();
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(stdfs::is_directory(root_ / "parquet/schema=orders/all"));

    TableSchema first = {{"event_id", ColumnType::utf8}, {"ts", ColumnType::int64, false}};
    auto handle = rt().block_on(tables.ensure_delta_table("orders", "all", first));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    LedgerTable& t = (*handle)->table;
    stdfs::path dir = t.dir();
    EXPECT_EQ(t.version(), 0);
    EXPECT_THAT(t.snapshot().metadata.partition_columns, ElementsAre("date", "bucket"));

    // An hourly partition with ":" in its value, then a later batch that brings a new key.
    stdfs::path p1 = dir / partition_dir("2024-05-01T13:00", 3, false) / "part-00000001.parquet";
    ASSERT_TRUE(write_part(penv::Env::system(), p1, "SELECT 'e' || i::VARCHAR AS event_id, i::BIGINT AS ts FROM range(3) r(i)"));
    auto a1 = delta_add_action(penv::Env::system(), {p1, "2024-05-01T13:00", 3, {}}, dir, true);
    ASSERT_TRUE(a1);
    ASSERT_TRUE(commit_delta_actions(t, {*a1}, {}));
    stdfs::path p2 = dir / partition_dir("2024-05-02", 3, false) / "part-00000002.parquet";
    ASSERT_TRUE(write_part(penv::Env::system(), p2, "SELECT 'f' AS event_id, 10::BIGINT AS ts, 'eu' AS region"));
    auto a2 = delta_add_action(penv::Env::system(), {p2, "2024-05-02", 3, {}}, dir, true);
    ASSERT_TRUE(a2);
    auto v = commit_delta_actions(t, {*a2}, {}, {{"region", ColumnType::utf8}});
    ASSERT_TRUE(v) << v.error().chain_text();

    auto rows = read_rows(t, "event_id, ts, region");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(std::get<std::string>(rows[0][0]), "e0");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[0][2]));
    EXPECT_EQ(std::get<std::string>(rows[3][2]), "eu");
    auto views = active_file_views(t);
    std::set<std::string> dates;
    for (const auto& view : views) dates.insert(view.partition_values.at("date"));
    EXPECT_THAT(dates, UnorderedElementsAre("2024-05-01T13:00", "2024-05-02"));

    // Readers and the writer share one handle; a fresh process sees the evolved schema.
    auto reader = rt().block_on(tables.open_delta_table("orders", "all"));
    ASSERT_TRUE(reader && *reader);
    EXPECT_EQ(reader->value().get(), handle->get());
    LedgerTables later(penv::Env::system(), root_, 3600);
    auto reopened = rt().block_on(later.open_delta_table("orders", "all"));
    ASSERT_TRUE(reopened && *reopened);
    EXPECT_EQ((**reopened)->table.snapshot().schema.back().name, "region");
    EXPECT_EQ(read_rows((**reopened)->table, "count(*)::BIGINT").at(0).at(0), sql::Value(std::int64_t{4}));
}

TEST_F(TablesTest, EnsureMigratesLegacyPartsAndSweepsTemporaries) {
    stdfs::path dir = root_ / "parquet/schema=orders/all";
    ASSERT_TRUE(write_part(penv::Env::system(), dir / "date=2024-01-05/bucket=0001/old.parquet", "SELECT 1::BIGINT AS ts"));
    ASSERT_TRUE(write_part(penv::Env::system(), dir / "bucket=0002/date=2024-01-05/old.parquet", "SELECT 2::BIGINT AS ts"));
    std::ofstream(dir / "date=2024-01-05/bucket=0001/x.parquet.tmp") << "partial";
    LedgerTables tables(penv::Env::system(), root_, 60);
    auto handle = rt().block_on(tables.ensure_delta_table("orders", "all", {{"ts", ColumnType::int64}}));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    EXPECT_EQ((*handle)->table.version(), 1);
    EXPECT_EQ((*handle)->table.snapshot().files.size(), 2u);
    EXPECT_FALSE(stdfs::exists(dir / "date=2024-01-05/bucket=0001/x.parquet.tmp"));
    EXPECT_EQ(read_rows((*handle)->table, "sum(ts)::BIGINT").at(0).at(0), sql::Value(std::int64_t{3}));
}

// A part's whole way into the table, halted at each step and then cut by a power loss: after the
// restart the table loads and every row is there exactly once or, if the part never landed, not at all.
TEST_F(TablesTest, CrashAtEveryStepOfAPartWriteLeavesEachRowAtMostOnce) {
    auto run_once = [&](penv::FaultEnv& fenv, int halt_at) -> bool {
        LedgerTables tables(fenv, root_, 60);
        auto handle = rt().block_on(tables.ensure_delta_table("s", "all", {{"n", ColumnType::int64}}));
        if (!handle) return false;
        if (halt_at > 0) fenv.halt_at_call(halt_at);
        LedgerTable& t = (*handle)->table;
        stdfs::path part = t.dir() / partition_dir("2024-05-01", 1, false) / "part-00000001.parquet";
        if (!write_part(fenv, part, "SELECT i::BIGINT AS n FROM range(5) r(i)")) return false;
        auto add = delta_add_action(fenv, {part, "2024-05-01", 1, {}}, t.dir(), true);
        if (!add) return false;
        return commit_delta_actions(t, {*add}, {}).has_value();
    };
    int total = 0;
    {
        penv::FaultEnv probe;
        ASSERT_TRUE(run_once(probe, 0));
        total = static_cast<int>(probe.calls().size());
    }
    for (int n = 1; n <= total; n += 1) {
        SCOPED_TRACE(n);
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        penv::FaultEnv fenv;
        bool committed = run_once(fenv, n);
        fenv.crash();
        // Readers, before any repair, see only what the log committed: the whole part or nothing.
        auto seen = load_delta_table(penv::Env::system(), root_ / "parquet/schema=s/all");
        ASSERT_TRUE(seen) << seen.error().chain_text();
        if (*seen) {
            auto committed_rows = read_rows(**seen, "count(*)::BIGINT");
            std::int64_t c = committed_rows.empty() ? 0 : std::get<std::int64_t>(committed_rows[0][0]);
            EXPECT_TRUE(c == 0 || c == 5) << c;
            if (committed) EXPECT_EQ(c, 5);
        }
        LedgerTables after(penv::Env::system(), root_, 60);
        auto handle = rt().block_on(after.ensure_delta_table("s", "all", {{"n", ColumnType::int64}}));
        ASSERT_TRUE(handle) << handle.error().chain_text();
        auto rows = read_rows((*handle)->table, "count(*)::BIGINT, count(DISTINCT n)::BIGINT");
        std::int64_t count = rows.empty() ? 0 : std::get<std::int64_t>(rows[0][0]);
        if (committed) EXPECT_EQ(count, 5);
        EXPECT_TRUE(count == 0 || count == 5) << count;
        if (!rows.empty()) EXPECT_EQ(rows[0][0], rows[0][1]);
    }
}

}  // namespace
}  // namespace korvane::ledger
