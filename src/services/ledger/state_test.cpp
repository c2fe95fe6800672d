#include "services/ledger/state.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"
#include "platform/sql/context.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
namespace sql = platform::sql;
using platform::json::Value;
using ::testing::HasSubstr;

platform::async::Runtime& rt() {
    static platform::async::Runtime r(platform::async::Runtime::Options{.workers = 2, .blocking_threads = 4});
    return r;
}

constexpr std::int64_t kDay = 1714521600000;  // 2024-05-01T00:00:00Z

LedgerSettings test_settings(const stdfs::path& root) {
    LedgerSettings s;
    s.bind = "127.0.0.1:0";
    s.data_root = root;
    s.num_buckets = 4;
    s.max_body_bytes = 1 << 20;
    s.default_limit = 300;
    s.max_limit = 5000;
    s.quarantine.root = root / "quarantine";
    LedgerSchema sc;
    sc.id = "events";
    sc.timestamp_field = "ts";
    sc.partition_layouts = {{}};
    sc.bucket_field = "ts";
    sc.field_types = {{"id", LedgerFieldType::i64}};
    s.schemas.push_back(sc);
    return s;
}

BufferedRow row(std::int64_t id, std::uint32_t bucket = 0, Value extra = Value::object()) {
    Value e = {{"id", id}, {"ts", kDay + id}, {"msg", fmt::format("m{}", id)}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    BufferedRow r;
    r.key = SlotKey{"events", "all", "2024-05-01", bucket, PartitionOrder::date_bucket};
    r.ts = kDay + id;
    r.bytes = estimate_event_bytes(e);
    r.event = std::move(e);
    return r;
}

std::vector<BufferedRow> rows(std::int64_t from, std::int64_t to, std::uint32_t buckets = 2) {
    std::vector<BufferedRow> out;
    for (std::int64_t i = from; i < to; ++i) out.push_back(row(i, static_cast<std::uint32_t>(i) % buckets));
    return out;
}

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = stdfs::temp_directory_path() /
                fmt::format("kv-state-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        root_ = stdfs::canonical(root_);
    }
    void TearDown() override { stdfs::remove_all(root_); }

    std::shared_ptr<AppState> open(penv::Env& env = penv::Env::system(), LedgerSettings s = {}) {
        if (s.data_root.empty()) s = test_settings(root_);
        auto st = AppState::open(std::move(s), true, env);
        EXPECT_TRUE(st) << st.error().chain_text();
        return st ? *st : nullptr;
    }

    Status append(AppState& st, std::vector<BufferedRow> r) { return rt().block_on(st.buffer.append(std::move(r))); }

    stdfs::path table_dir() { return root_ / "parquet" / "schema=events" / "all"; }

    // The table as a fresh process sees it after boot recovery: staged files swept, orphans reconciled.
    void recover() {
        ASSERT_TRUE(sweep_orphan_parquet_tmp(penv::Env::system(), table_dir()));
        auto t = load_delta_table(penv::Env::system(), table_dir());
        ASSERT_TRUE(t) << t.error().chain_text();
        if (*t) ASSERT_TRUE(reconcile_delta_table(**t));
    }

    // Rows of the committed table, read by the engine over exactly the files the log names.
    std::vector<std::vector<sql::Value>> read(const std::string& columns) {
        auto t = load_delta_table(penv::Env::system(), table_dir());
        EXPECT_TRUE(t) << t.error().chain_text();
        if (!t || !*t) return {};
        std::vector<std::string> files;
        for (const auto& v : active_file_views(**t)) files.push_back(v.path.string());
        if (files.empty()) return {};
        auto ctx = sql::QueryContext::open();
        auto src = sql::read_parquet_sql(files, true);
        auto res = ctx->connection().query(fmt::format("SELECT {} FROM {} ORDER BY 1", columns, *src));
        EXPECT_TRUE(res) << res.error().message();
        auto out = res->rows();
        return out ? *out : std::vector<std::vector<sql::Value>>{};
    }

    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        for (const auto& r : read("id")) out.push_back(std::get<std::int64_t>(r[0]));
        return out;
    }

    std::vector<stdfs::path> files_named(std::string_view suffix) {
        std::vector<stdfs::path> out;
        if (!stdfs::exists(table_dir())) return out;
        for (const auto& e : stdfs::recursive_directory_iterator(table_dir()))
            if (e.path().string().ends_with(suffix)) out.push_back(e.path());
        return out;
    }

    stdfs::path root_;
};

std::vector<std::int64_t> range_ids(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST_F(StateTest, FlushWritesOnePartPerSlotReadBackThroughTheLog) {
    auto st = open();
    ASSERT_TRUE(append(*st, rows(0, 10)));
    EXPECT_GT(st->buffer.bytes(), 0u);
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    EXPECT_EQ(ids(), range_ids(0, 10));
    EXPECT_EQ(st->counters.flushed_rows.load(), 10u);
    EXPECT_EQ(st->counters.flushed_files.load(), 2u);
    EXPECT_GT(st->counters.last_flush_ms.load(), 0u);
    EXPECT_EQ(st->buffer.bytes(), 0u);
    EXPECT_TRUE(files_named(".tmp").empty());

    // Every part lies in its partition directory, sorted by time, with its statistics in the log.
    auto t = load_delta_table(penv::Env::system(), table_dir());
    ASSERT_TRUE(t && *t);
    ASSERT_EQ((*t)->snapshot().files.size(), 2u);
    for (const auto& [path, add] : (*t)->snapshot().files) {
        EXPECT_THAT(path, ::testing::MatchesRegex("date=2024-05-01/bucket=000[01]/part-0000000[12]-[0-9]+-[0-9]+-[0-9a-f]{32}\\.parquet"));
        ASSERT_TRUE(add.stats);
        EXPECT_THAT(*add.stats, HasSubstr("\"numRecords\":5"));
    }

    // A second flush with nothing buffered writes nothing; the slots stay, empty.
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    EXPECT_EQ(st->counters.flushed_files.load(), 2u);
    auto snap = rt().block_on(st->snapshot_buffers());
    ASSERT_EQ(snap.size(), 2u);
    for (const auto& [k, r] : snap) EXPECT_TRUE(r.empty());
}

TEST_F(StateTest, NewKeysInALaterBatchBecomeNullableColumnsOfTheTable) {
    auto st = open();
    ASSERT_TRUE(append(*st, rows(0, 3, 1)));
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    std::vector<BufferedRow> later;
    later.push_back(row(3, 0, {{"region", "eu"}, {"n", 2.5}}));
    ASSERT_TRUE(append(*st, std::move(later)));
    ASSERT_TRUE(rt().block_on(st->flush_all()));

    auto t = load_delta_table(penv::Env::system(), table_dir());
    ASSERT_TRUE(t && *t);
    std::vector<std::string> names;
    for (const auto& c : (*t)->snapshot().schema) names.push_back(c.name);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"id", "msg", "ts", "region", "n"}));
    auto got = read("id, region, ts");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got[0][1]));
    EXPECT_EQ(got[3][1], sql::Value(std::string("eu")));
    EXPECT_EQ(got[3][2], sql::Value(kDay + 3));
}

TEST_F(StateTest, AFullBufferRefusesWholeAppendsAndLosesNothingAcknowledged) {
    auto s = test_settings(root_);
    s.flush.max_buffer_bytes = 10 * estimate_event_bytes(row(0).event) + 5;
    auto st = open(penv::Env::system(), s);
    std::vector<std::int64_t> acknowledged;
    std::int64_t next = 0;
    for (int round = 0; round < 3; ++round) {
        for (;;) {
            auto r = append(*st, rows(next, next + 3));
            if (!r) {
                EXPECT_EQ(r.error().code(), kBufferFull);
                EXPECT_EQ(r.error().kind(), ErrorKind::ResourceExhausted);
                break;
            }
            for (auto i = next; i < next + 3; ++i) acknowledged.push_back(i);
            next += 3;
        }
        next += 3;  // the refused rows are the client's to send again
        EXPECT_LE(st->buffer.bytes(), st->buffer.max_bytes());
        ASSERT_TRUE(rt().block_on(st->flush_all()));
        EXPECT_EQ(st->buffer.bytes(), 0u);
    }
    EXPECT_EQ(acknowledged.size(), 27u);
    EXPECT_EQ(ids(), acknowledged);
}

TEST_F(StateTest, DueSlotsByRowsBytesOrAge) {
    penv::FaultEnv env;
    env.set_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(kDay)));
    auto s = test_settings(root_);
    s.flush.coalesce_rows = 3;
    s.flush.coalesce_bytes = 1 << 20;
    s.flush.max_age_secs = 60;
    auto st = open(env, s);
    ASSERT_TRUE(append(*st, {row(0, 0), row(1, 0), row(2, 0), row(3, 1)}));
    ASSERT_TRUE(rt().block_on(st->flush_due()));
    EXPECT_EQ(ids(), range_ids(0, 3));  // bucket 0 reached coalesce_rows; bucket 1 waits
    env.advance(std::chrono::seconds(59));
    ASSERT_TRUE(rt().block_on(st->flush_due()));
    EXPECT_EQ(st->counters.flushed_files.load(), 1u);
    env.advance(std::chrono::seconds(1));
    ASSERT_TRUE(rt().block_on(st->flush_due()));
    EXPECT_EQ(ids(), range_ids(0, 4));
}

TEST_F(StateTest, AFailedCommitRequeuesItsRowsAndItsPartIsNeverAdopted) {
    penv::FaultEnv env;
    auto st = open(env);
    ASSERT_TRUE(append(*st, rows(0, 4, 1)));
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    ASSERT_TRUE(append(*st, rows(4, 8, 1)));
    env.fail_when(penv::Op::fsync, [](const std::string& p) { return p.find("_delta_log") != std::string::npos; });
    auto failed = rt().block_on(st->flush_all());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "1 slot(s) failed to flush");
    env.clear_faults();

    // The part went back to a staged name; its rows are pending again, in time order.
    EXPECT_EQ(files_named(".parquet").size(), 1u);
    EXPECT_EQ(files_named(".parquet.tmp").size(), 1u);
    auto snap = rt().block_on(st->snapshot_buffers());
    ASSERT_EQ(snap.size(), 1u);
    ASSERT_EQ(snap[0].second.size(), 4u);
    EXPECT_EQ(snap[0].second.front()["id"], 4);
    EXPECT_EQ(st->counters.flushed_rows.load(), 4u);

    ASSERT_TRUE(rt().block_on(st->flush_all()));
    st.reset();
    recover();
    EXPECT_EQ(ids(), range_ids(0, 8));
    EXPECT_TRUE(files_named(".tmp").empty());
}

TEST_F(StateTest, FailuresBeforeTheRenameLeaveRowsPendingAndOtherSlotsFlushed) {
    penv::FaultEnv env;
    auto st = open(env);
    ASSERT_TRUE(append(*st, rows(0, 6, 3)));
    // Bucket 1's staged part cannot be flushed to disk.
    env.fail_when(penv::Op::fsync, [](const std::string& p) { return p.find("bucket=0001/part-") != std::string::npos; });
    auto failed = rt().block_on(st->flush_all());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "1 slot(s) failed to flush");
    EXPECT_THAT(failed.error().chain_text(), HasSubstr("fsync "));
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{0, 2, 3, 5}));
    env.clear_faults();
    ASSERT_TRUE(rt().block_on(st->flush_all()));
    EXPECT_EQ(ids(), range_ids(0, 6));
}

// Halts the machine at every file-system call of a flush in turn, then crashes it: after recovery
// every row of a flush that reported success is there exactly once, and a part is whole or absent.
TEST_F(StateTest, CrashAtEveryStepOfAFlush) {
    auto run = [&](penv::FaultEnv& env, int halt_at, bool& second_ok) {
        auto st = open(env);
        if (!st) return;
        ASSERT_TRUE(append(*st, rows(0, 5, 1)));
        ASSERT_TRUE(rt().block_on(st->flush_all()));
        ASSERT_TRUE(append(*st, rows(5, 10, 2)));
        if (halt_at > 0) env.halt_at_call(halt_at);
        second_ok = rt().block_on(st->flush_all()).has_value();
    };
    int total = 0;
    {
        penv::FaultEnv probe;
        bool ok = false;
        auto st = open(probe);
        ASSERT_TRUE(append(*st, rows(0, 5, 1)));
        ASSERT_TRUE(rt().block_on(st->flush_all()));
        ASSERT_TRUE(append(*st, rows(5, 10, 2)));
        probe.clear_calls();
        ok = rt().block_on(st->flush_all()).has_value();
        ASSERT_TRUE(ok);
        total = static_cast<int>(probe.calls().size());
    }
    ASSERT_GT(total, 10);
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        stdfs::remove_all(root_);
        stdfs::create_directories(root_);
        penv::FaultEnv env;
        bool second_ok = false;
        run(env, n, second_ok);
        env.crash();
        recover();
        auto got = ids();
        std::set<std::int64_t> unique(got.begin(), got.end());
        EXPECT_EQ(unique.size(), got.size()) << "a row is stored twice";
        for (auto i : range_ids(0, 5)) EXPECT_TRUE(unique.contains(i)) << i;
        if (second_ok) EXPECT_EQ(got, range_ids(0, 10));
        // Each second-batch part (ids 6, 8 in bucket 0; 5, 7, 9 in bucket 1) is whole or absent.
        int even = 0, odd = 0;
        for (auto i : got) if (i >= 5) ++(i % 2 ? odd : even);
        EXPECT_TRUE(even == 0 || even == 2) << even;
        EXPECT_TRUE(odd == 0 || odd == 3) << odd;
    }
}

TEST_F(StateTest, TheFlushTaskFlushesOnTicksAndOnceMoreAtShutdown) {
    auto s = test_settings(root_);
    s.flush.tick_secs = 0;  // one second
    s.flush.max_age_secs = 0;
    auto st = open(penv::Env::system(), s);
    auto [tx, rx] = platform::async::broadcast<int>(1);
    auto task = platform::async::spawn(rt().executor(), ledger_flush_task(st, std::move(rx)));
    ASSERT_TRUE(append(*st, rows(0, 3)));
    // Waits for the tick's flush to show in the counters.
    for (int i = 0; i < 500 && st->counters.flushed_rows.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(st->counters.flushed_rows.load(), 3u);
    EXPECT_GT(st->task_health.flush.snapshot().last_ok_ms, 0u);
    ASSERT_TRUE(append(*st, rows(3, 5)));
    tx.send(1);
    auto joined = rt().block_on(task.join());
    EXPECT_TRUE(joined);
    EXPECT_EQ(ids(), range_ids(0, 5));
}

TEST_F(StateTest, OpeningTheDataRoot) {
    auto st = open();
    ASSERT_TRUE(st);
    std::ifstream in(root_ / "_ledger_meta.json");
    std::string stamp((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stamp, "{\n  \"format_version\": 1\n}");
    EXPECT_EQ(stamp.size(), 25u);
    EXPECT_TRUE(stdfs::is_directory(root_ / "parquet"));
    EXPECT_TRUE(stdfs::is_directory(root_ / "quarantine"));

    auto second = AppState::open(test_settings(root_), true);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message(), HasSubstr("another ledger process holds the writer lock on"));
    EXPECT_TRUE(AppState::open(test_settings(root_), false));
    st.reset();
    EXPECT_TRUE(AppState::open(test_settings(root_), true));

    struct Case {
        std::string stamp;
        std::string error;  // empty: opens
    };
    for (const auto& c : std::vector<Case>{
             {"{\"format_version\": 0}", ""},
             {"{\"format_version\": 1, \"other\": true}", ""},
             {"{\"format_version\": 2}", "declares format_version 2 but this build supports up to 1"},
             {"", "parse "},
             {"{}", "parse "},
         }) {
        SCOPED_TRACE(c.stamp);
        std::ofstream(root_ / "_ledger_meta.json", std::ios::trunc) << c.stamp;
        auto r = AppState::open(test_settings(root_), true);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().chain_text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message(), HasSubstr(c.error));
        }
        std::ifstream again(root_ / "_ledger_meta.json");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), c.stamp);
    }

    auto bad = test_settings(root_ / "never");
    bad.num_buckets = 0;
    auto refused = AppState::open(bad, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ledger config validation");
    EXPECT_FALSE(stdfs::exists(root_ / "never"));
}

}  // namespace
}  // namespace korvane::ledger
