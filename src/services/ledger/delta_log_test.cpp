#include "services/ledger/delta_log.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"

namespace korvane::ledger {
namespace {

namespace stdfs = std::filesystem;
namespace penv = platform::env;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const TableSchema kSchema = {{"event_id", ColumnType::utf8, true}, {"ts", ColumnType::int64, false},
                             {"date", ColumnType::utf8, false}, {"bucket", ColumnType::utf8, false}};

AddFile add(std::string path, std::int64_t size = 10) {
    AddFile a;
    a.path = std::move(path);
    a.partition_values = {{"date", "2024-05-01"}, {"bucket", "0007"}};
    a.size = size;
    a.modification_time = 1700000000000;
    a.data_change = true;
    return a;
}

RemoveFile remove_of(std::string path) {
    RemoveFile r;
    r.path = std::move(path);
    r.deletion_timestamp = 1700000000001;
    r.data_change = true;
    return r;
}

std::vector<std::string> paths(const DeltaSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& [p, a] : s.files) out.push_back(p);
    return out;
}

class DeltaLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / fmt::format("kv-delta-{}-{}", ::getpid(),
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    LedgerTable create(penv::Env& env = penv::Env::system()) {
        auto t = create_delta_table(env, dir_, kSchema, 3600);
        EXPECT_TRUE(t) << t.error().chain_text();
        return std::move(*t);
    }
    LedgerTable load(penv::Env& env = penv::Env::system()) {
        auto t = load_delta_table(env, dir_);
        EXPECT_TRUE(t) << t.error().chain_text();
        EXPECT_TRUE(*t);
        return std::move(**t);
    }
    std::string read(const stdfs::path& p) {
        auto text = penv::read_file(penv::Env::system(), p);
        return text ? *text : text.error().message();
    }

    stdfs::path dir_;
};

TEST_F(DeltaLogTest, NoCommittedVersionLoadsAsAbsent) {
    auto missing = load_delta_table(penv::Env::system(), dir_ / "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto empty = load_delta_table(penv::Env::system(), dir_);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    stdfs::create_directories(dir_ / "_delta_log");
    std::ofstream(dir_ / "_delta_log" / ".00000000000000000000.json.abc.tmp") << "partial";
    auto only_temp = load_delta_table(penv::Env::system(), dir_);
    ASSERT_TRUE(only_temp);
    EXPECT_FALSE(*only_temp);
}

TEST_F(DeltaLogTest, CreateWritesProtocolMetadataAndPartitionColumns) {
    LedgerTable t = create();
    EXPECT_EQ(t.version(), 0);
    EXPECT_EQ(t.snapshot().schema, kSchema);
    EXPECT_THAT(t.snapshot().metadata.partition_columns, ElementsAre("date", "bucket"));
    EXPECT_EQ(t.snapshot().metadata.configuration.at("delta.logRetentionDuration"), "interval 3600 seconds");
    std::string v0 = read(dir_ / "_delta_log" / "00000000000000000000.json");
    EXPECT_THAT(v0, HasSubstr(R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})"));
    EXPECT_THAT(v0, HasSubstr(R"("schemaString":"{\"type\":\"struct\",\"fields\":[{\"name\":\"event_id\",\"type\":\"string\",\"nullable\":true,\"metadata\":{}})"));
    // A second create never overwrites version 0.
    auto again = create_delta_table(penv::Env::system(), dir_, kSchema, 60);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(load().snapshot().metadata.configuration.at("delta.logRetentionDuration"), "interval 3600 seconds");
}

TEST_F(DeltaLogTest, CommitsReplayToTheSameState) {
    LedgerTable t = create();
    auto v = commit_delta_actions(t, {add("date=2024-05-01/bucket=0007/a.parquet"), add("date=2024-05-01/bucket=0007/b.parquet")}, {});
    ASSERT_TRUE(v) << v.error().chain_text();
    EXPECT_EQ(*v, 1);
    // Adds come before removes in one version.
    v = commit_delta_actions(t, {add("date=2024-05-01/bucket=0007/c.parquet")}, {remove_of("date=2024-05-01/bucket=0007/a.parquet")});
    ASSERT_TRUE(v) << v.error().chain_text();
    EXPECT_EQ(*v, 2);
    std::string v2 = read(dir_ / "_delta_log" / "00000000000000000002.json");
    EXPECT_LT(v2.find("\"add\""), v2.find("\"remove\""));
    // Nothing to record writes nothing.
    v = commit_delta_actions(t, {}, {});
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 2);
    EXPECT_FALSE(stdfs::exists(dir_ / "_delta_log" / "00000000000000000003.json"));

    LedgerTable again = load();
    EXPECT_EQ(again.version(), 2);
    EXPECT_THAT(paths(again.snapshot()), ElementsAre("date=2024-05-01/bucket=0007/b.parquet", "date=2024-05-01/bucket=0007/c.parquet"));
    ASSERT_TRUE(again.snapshot().tombstones.contains("date=2024-05-01/bucket=0007/a.parquet"));
    EXPECT_EQ(paths(t.snapshot()), paths(again.snapshot()));
}

TEST_F(DeltaLogTest, SecondWriterRetriesAppendsAndConflictsOnRemovedFiles) {
    LedgerTable t = create();
    ASSERT_TRUE(commit_delta_actions(t, {add("x/a.parquet"), add("x/b.parquet")}, {}));
    LedgerTable a = load(), b = load();
    ASSERT_TRUE(commit_delta_actions(a, {add("x/c.parquet")}, {remove_of("x/a.parquet")}));
    // b's version 2 is taken: a blind append reads version 2 and lands as version 3.
    auto appended = commit_delta_actions(b, {add("x/d.parquet")}, {});
    ASSERT_TRUE(appended) << appended.error().chain_text();
    EXPECT_EQ(*appended, 3);
    EXPECT_THAT(paths(b.snapshot()), ElementsAre("x/b.parquet", "x/c.parquet", "x/d.parquet"));
    // a is behind; removing a file that another commit already removed is a conflict.
    LedgerTable c = load();
    ASSERT_TRUE(commit_delta_actions(c, {}, {remove_of("x/b.parquet")}));
    auto conflicting = commit_delta_actions(a, {}, {remove_of("x/b.parquet")});
    ASSERT_FALSE(conflicting);
    EXPECT_EQ(conflicting.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(load().version(), 4);
}

TEST_F(DeltaLogTest, NewColumnsComeWithMetadataInTheSameCommit) {
    LedgerTable t = create();
    auto v = commit_delta_actions(t, {add("x/a.parquet")}, {}, {{"ts", ColumnType::int64, false}, {"region", ColumnType::utf8, false}});
    ASSERT_TRUE(v) << v.error().chain_text();
    std::string v1 = read(dir_ / "_delta_log" / "00000000000000000001.json");
    EXPECT_THAT(v1, HasSubstr(R"(\"name\":\"region\",\"type\":\"string\",\"nullable\":true)"));
    EXPECT_THAT(v1, HasSubstr("\"add\""));
    LedgerTable again = load();
    ASSERT_EQ(again.snapshot().schema.size(), 5u);
    EXPECT_EQ(again.snapshot().schema.back(), (TableColumn{"region", ColumnType::utf8, true}));
    EXPECT_EQ(again.snapshot().metadata.id, t.snapshot().metadata.id);
    // Columns already there add nothing; a name equal up to case is refused.
    ASSERT_TRUE(commit_delta_actions(t, {}, {}, {{"region", ColumnType::utf8, true}}));
    EXPECT_EQ(t.version(), 1);
    auto clash = commit_delta_actions(t, {add("x/b.parquet")}, {}, {{"Region", ColumnType::utf8, true}});
    ASSERT_FALSE(clash);
    EXPECT_THAT(clash.error().chain_text(), HasSubstr("differs from `region` only in case"));
    EXPECT_EQ(load().version(), 1);
}

TEST_F(DeltaLogTest, CheckpointRoundTripAndLaterCommits) {
    LedgerTable t = create();
    ASSERT_TRUE(commit_delta_actions(t, {add("date=2024-05-01/bucket=0007/a.parquet", 11), add("date=2024-05-01/bucket=0007/b.parquet", 12)}, {},
                                     {{"extra", ColumnType::float64, true}}));
    AddFile with_stats = add("date=2024-05-02/bucket=0001/c.parquet", 13);
    with_stats.stats = R"({"numRecords":3})";
    ASSERT_TRUE(commit_delta_actions(t, {with_stats}, {remove_of("date=2024-05-01/bucket=0007/a.parquet")}));
    auto cp = write_checkpoint(t);
    ASSERT_TRUE(cp) << cp.error().chain_text();
    auto last = read_last_checkpoint(penv::Env::system(), dir_);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->version, 2);
    EXPECT_EQ((*last)->size, 5);  // protocol, metaData, two files, one tombstone
    ASSERT_TRUE(stdfs::exists(dir_ / "_delta_log" / "00000000000000000002.checkpoint.parquet"));

    // With the commits up to the checkpoint gone, the table loads from the checkpoint alone.
    for (int v = 0; v <= 2; ++v) stdfs::remove(dir_ / "_delta_log" / commit_file_name(v));
    LedgerTable from_cp = load();
    EXPECT_EQ(from_cp.version(), 2);
    EXPECT_EQ(from_cp.snapshot().schema, t.snapshot().schema);
    EXPECT_EQ(from_cp.snapshot().metadata.id, t.snapshot().metadata.id);
    EXPECT_EQ(from_cp.snapshot().metadata.configuration, t.snapshot().metadata.configuration);
    EXPECT_EQ(paths(from_cp.snapshot()), paths(t.snapshot()));
    EXPECT_EQ(from_cp.snapshot().files.at("date=2024-05-02/bucket=0001/c.parquet").stats, R"({"numRecords":3})");
    EXPECT_EQ(from_cp.snapshot().files.at("date=2024-05-01/bucket=0007/b.parquet").partition_values.at("bucket"), "0007");
    EXPECT_TRUE(from_cp.snapshot().tombstones.contains("date=2024-05-01/bucket=0007/a.parquet"));

    // Later commits replay on top of the checkpoint.
    ASSERT_TRUE(commit_delta_actions(from_cp, {add("date=2024-05-03/bucket=0002/d.parquet")}, {remove_of("date=2024-05-01/bucket=0007/b.parquet")}));
    LedgerTable later = load();
    EXPECT_EQ(later.version(), 3);
    EXPECT_THAT(paths(later.snapshot()), ElementsAre("date=2024-05-02/bucket=0001/c.parquet", "date=2024-05-03/bucket=0002/d.parquet"));
    EXPECT_EQ(later.snapshot().tombstones.size(), 2u);
    // Writing the same checkpoint again keeps the file.
    ASSERT_TRUE(write_checkpoint(t));
}

TEST_F(DeltaLogTest, DamagedOrMissingCommitsFailTheLoad) {
    LedgerTable t = create();
    ASSERT_TRUE(commit_delta_actions(t, {add("x/a.parquet")}, {}));
    ASSERT_TRUE(commit_delta_actions(t, {add("x/b.parquet")}, {}));
    {
        std::ofstream(dir_ / "_delta_log" / commit_file_name(2), std::ios::trunc) << "{\"add\":{\"path\":";
    }
    auto damaged = load_delta_table(penv::Env::system(), dir_);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), ErrorKind::Corruption);
    stdfs::remove(dir_ / "_delta_log" / commit_file_name(1));
    auto gap = load_delta_table(penv::Env::system(), dir_);
    ASSERT_FALSE(gap);
    EXPECT_THAT(gap.error().message(), HasSubstr("lacks version 1"));
}

TEST_F(DeltaLogTest, PartitionValuesFromPath) {
    struct Case {
        std::string path;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"/data/parquet/schema=orders/all/date=2024-05-01/bucket=0007/part-1.parquet",
         {{"schema", "orders"}, {"date", "2024-05-01"}, {"bucket", "0007"}}},
        {"/a=b=c/=x/k=/f", {{"a", "b=c"}, {"", "x"}, {"k", ""}}},
        {"/k=1/k=2/f", {{"k", "2"}}},
        {"/date=2024-05-01T13%3A00/f", {{"date", "2024-05-01T13:00"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(partition_values_from_path(c.path), c.want) << c.path;
    EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
}

TEST_F(DeltaLogTest, ActiveFileViewsDecodeLogPaths) {
    LedgerTable t = create();
    AddFile a = add("date=2024-05-01T13%253A00/bucket=0007/p%20q.parquet", 42);
    a.stats = "";
    ASSERT_TRUE(commit_delta_actions(t, {a}, {}));
    auto views = active_file_views(t);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].path, dir_ / "date=2024-05-01T13%3A00/bucket=0007/p q.parquet");
    EXPECT_EQ(views[0].partition_values.at("date"), "2024-05-01T13:00");
    EXPECT_EQ(views[0].size, 42);
    EXPECT_FALSE(views[0].stats);
}

// ---- faults and crashes ----

TEST_F(DeltaLogTest, FailedFlushOfACommitIsFatalAndNotRetried) {
    LedgerTable t = create();
    penv::FaultEnv fenv;
    LedgerTable f = load(fenv);
    fenv.fail_nth(penv::Op::fsync, 1);
    fenv.clear_calls();
    auto v = commit_delta_actions(f, {add("x/a.parquet")}, {});
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().chain_text(), HasSubstr("appending delta commit: sync"));
    int fsyncs = 0;
    for (const auto& c : fenv.calls()) fsyncs += c.op == penv::Op::fsync;
    EXPECT_EQ(fsyncs, 1);
    EXPECT_EQ(f.version(), 0);
    EXPECT_EQ(load().version(), 0);
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir_ / "_delta_log")) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ElementsAre("00000000000000000000.json"));
}

TEST_F(DeltaLogTest, CrashAtEveryStepOfACommitLeavesOldOrNewVersion) {
    // Count the calls of one commit, then halt at each of them in turn.
    int total = 0;
    {
        penv::FaultEnv probe;
        LedgerTable t = create(probe);
        probe.clear_calls();
        ASSERT_TRUE(commit_delta_actions(t, {add("x/a.parquet")}, {}));
        total = static_cast<int>(probe.calls().size());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    ASSERT_GT(total, 4);
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE(n);
        penv::FaultEnv fenv;
        LedgerTable t = create(fenv);
        fenv.halt_at_call(n);
        auto v = commit_delta_actions(t, {add("x/a.parquet")}, {});
        fenv.crash();
        LedgerTable after = load();
        if (after.version() == 1) {
            EXPECT_THAT(paths(after.snapshot()), ElementsAre("x/a.parquet"));
        } else {
            EXPECT_EQ(after.version(), 0);
            EXPECT_TRUE(after.snapshot().files.empty());
            EXPECT_FALSE(v);
        }
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
}

TEST_F(DeltaLogTest, CrashDropsAnUnflushedLogDirectoryEntryButNeverATornCommit) {
    penv::FaultEnv fenv;
    LedgerTable t = create(fenv);
    // The directory flush after the rename fails: the commit may be in the log, and says so.
    fenv.fail_when(penv::Op::fsync, [&](const std::string& p) { return p.ends_with("_delta_log"); });
    auto v = commit_delta_actions(t, {add("x/a.parquet")}, {});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), kCommitLanded);
    fenv.crash();
    LedgerTable after = load();
    EXPECT_EQ(after.version(), 0);
    auto again = commit_delta_actions(after, {add("x/a.parquet")}, {});
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(*again, 1);
}

}  // namespace
}  // namespace korvane::ledger
