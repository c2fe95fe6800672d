#include "platform/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace korvane::platform::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_sqlite_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(SqliteTest, OpenAppliesSettingsAndBindsEveryType) {
    auto conn = Connection::open(path("a.db"));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode")->value(), "wal");
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA foreign_keys")->value(), 1);

    ASSERT_TRUE(conn->exec_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT); -- trailing comment\n"));
    const std::uint8_t bytes[] = {0, 1, 255};
    const std::string with_nul("a\0b", 3);
    std::optional<std::string> none;
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{-7}, 2.5, with_nul,
                           Blob{bytes}, none));
    EXPECT_EQ(conn->last_insert_rowid(), 1);
    auto st = conn->prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->int64(0), -7);
    EXPECT_EQ(st->real(1), 2.5);
    EXPECT_EQ(st->text(2), with_nul);  // text is read by length, not up to a NUL
    EXPECT_EQ(st->blob(3), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_FALSE(st->opt_text(4).has_value());
    EXPECT_FALSE(*st->step());
}

TEST_F(SqliteTest, ErrorsCarryKindAndCode) {
    auto conn = Connection::open(path("e.db"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch("CREATE TABLE u (email TEXT UNIQUE)"));
    ASSERT_TRUE(conn->exec("INSERT INTO u VALUES (?1)", "a@x"));
    auto dup = conn->exec("INSERT INTO u VALUES (?1)", "a@x");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(dup.error().code(), "sqlite_constraint");
    EXPECT_NE(dup.error().message().find("UNIQUE constraint failed: u.email"), std::string::npos);

    auto bad = conn->prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

    auto missing = Connection::open(path("no/such/dir/x.db"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(SqliteTest, BatchStopsAtFirstFailureKeepingEarlierStatements) {
    auto conn = Connection::open(path("b.db"));
    ASSERT_TRUE(conn);
    auto st = conn->exec_batch("CREATE TABLE a (x); INSERT INTO a VALUES (1); INSERT INTO nope VALUES (2); "
                               "INSERT INTO a VALUES (3)");
    ASSERT_FALSE(st);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM a")->value(), 1);
}

TEST_F(SqliteTest, ColumnAndTableChecks) {
    auto conn = Connection::open(path("c.db"));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch("CREATE TABLE Users (Email TEXT)"));
    EXPECT_TRUE(*conn->table_exists("Users"));
    EXPECT_FALSE(*conn->table_exists("sessions"));
    EXPECT_TRUE(*conn->column_exists("Users", "email"));
    EXPECT_FALSE(*conn->column_exists("Users", "emai"));
    EXPECT_FALSE(*conn->column_exists("missing", "email"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    auto opened = Connection::open(path("t.db"));
    ASSERT_TRUE(opened);
    Store store(std::move(*opened));
    ASSERT_TRUE(store.with([](Connection& c) { return c.exec_batch("CREATE TABLE t (x INTEGER NOT NULL)"); }));

    // A failure half-way leaves nothing behind and the connection back in autocommit mode.
    auto failed = store.transaction(TxKind::Immediate, [](Connection& c) -> Status {
        KV_TRY_VOID(c.exec("INSERT INTO t VALUES (?1)", 1));
        return c.exec("INSERT INTO t VALUES (?1)", nullptr);
    });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(store.with([](Connection& c) { return c.autocommit(); }));
    EXPECT_EQ(store.with([](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM t"); })->value(), 0);

    auto ok = store.transaction(TxKind::Deferred, [](Connection& c) -> Result<std::int64_t> {
        KV_TRY_VOID(c.exec("INSERT INTO t VALUES (?1)", 5));
        return c.last_insert_rowid();
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(store.with([](Connection& c) { return c.query_value<std::int64_t>("SELECT sum(x) FROM t"); })->value(), 5);
}

TEST_F(SqliteTest, StoreSerialisesConcurrentWriters) {
    auto opened = Connection::open(path("s.db"));
    ASSERT_TRUE(opened);
    Store store(std::move(*opened));
    ASSERT_TRUE(store.with([](Connection& c) { return c.exec_batch("CREATE TABLE n (v INTEGER)"); }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([store] {
            for (int i = 0; i < 50; ++i) {
                auto st = store.transaction(TxKind::Immediate, [](Connection& c) -> Status {
                    KV_TRY(auto n, c.query_value<std::int64_t>("SELECT count(*) FROM n"));
                    return c.exec("INSERT INTO n VALUES (?1)", n.value_or(0));
                });
                ASSERT_TRUE(st) << st.error().message();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every count-then-insert saw the rows before it: values are 0..399 without a repeat.
    auto distinct = store.with([](Connection& c) { return c.query_value<std::int64_t>("SELECT count(DISTINCT v) FROM n"); });
    EXPECT_EQ(distinct->value(), 400);
}

}  // namespace
}  // namespace korvane::platform::sqlite
