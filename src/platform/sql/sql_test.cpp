#include "platform/sql/sql.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvane::platform::sql {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-sql-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        auto db = Database::open(config());
        ASSERT_TRUE(db) << db.error().chain_text();
        db_.emplace(std::move(*db));
        auto conn = Connection::open(*db_);
        ASSERT_TRUE(conn) << conn.error().chain_text();
        conn_.emplace(std::move(*conn));
    }
    void TearDown() override {
        conn_.reset();
        db_.reset();
        stdfs::remove_all(dir_);
    }
    DatabaseConfig config() const {
        DatabaseConfig c;
        c.temp_directory = dir_ / "spill";
        c.memory_limit = "500MB";
        c.threads = 2;
        return c;
    }
    // All rows of a query that must succeed.
    std::vector<std::vector<Value>> rows(Connection& conn, std::string_view sql) {
        auto r = conn.query(sql);
        EXPECT_TRUE(r) << sql << ": " << r.error().chain_text();
        if (!r) return {};
        auto out = r->rows();
        EXPECT_TRUE(out) << sql << ": " << out.error().chain_text();
        return out ? *out : std::vector<std::vector<Value>>{};
    }
    std::vector<std::vector<Value>> rows(std::string_view sql) { return rows(*conn_, sql); }
    std::string error_of(std::string_view sql) {
        auto r = conn_->execute(sql);
        EXPECT_FALSE(r) << sql;
        return r ? std::string() : r.error().message();
    }

    stdfs::path dir_;
    std::optional<Database> db_;
    std::optional<Connection> conn_;
};

TEST_F(SqlTest, ReadsEachSupportedKindAndNulls) {
    auto result = conn_->query(
        "SELECT 42::BIGINT AS b, 2.5::DOUBLE AS d, 'short' AS s, 'a text longer than twelve bytes' AS l, "
        "true AS t, NULL::BIGINT AS n, NULL AS untyped");
    ASSERT_TRUE(result) << result.error().message();
    std::vector<ColumnKind> kinds;
    for (const auto& c : result->columns()) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, (std::vector<ColumnKind>{ColumnKind::BigInt, ColumnKind::Double, ColumnKind::Varchar,
                                              ColumnKind::Varchar, ColumnKind::Boolean, ColumnKind::BigInt,
                                              ColumnKind::Unsupported}));
    EXPECT_EQ(result->columns()[3].name, "l");
    auto chunk = result->next_chunk();
    ASSERT_TRUE(chunk && *chunk);
    ASSERT_EQ((*chunk)->row_count(), 1u);
    std::vector<Value> row;
    for (std::size_t c = 0; c < 6; ++c) row.push_back(*(*chunk)->value(c, 0));
    EXPECT_EQ(row, (std::vector<Value>{std::int64_t{42}, 2.5, std::string("short"),
                                       std::string("a text longer than twelve bytes"), true, Value()}));
    // An untyped NULL arrives as INTEGER, which this reader refuses rather than misreads.
    auto untyped = (*chunk)->value(6, 0);
    ASSERT_FALSE(untyped);
    EXPECT_THAT(untyped.error().message(), StartsWith("column `untyped` has engine type"));
    EXPECT_FALSE((*chunk)->value(0, 1));
}

TEST_F(SqlTest, StreamsResultsLargerThanOneChunk) {
    auto result = conn_->query(
        "SELECT i AS id, CASE WHEN i % 3 = 0 THEN NULL ELSE 'value number ' || i END AS label "
        "FROM range(5000) t(i) ORDER BY i");
    ASSERT_TRUE(result);
    std::int64_t next = 0;
    std::size_t chunks = 0;
    for (;;) {
        auto chunk = result->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error().message();
        if (!*chunk) break;
        ++chunks;
        for (std::size_t r = 0; r < (*chunk)->row_count(); ++r, ++next) {
            ASSERT_EQ(*(*chunk)->value(0, r), Value(next));
            Value expected = next % 3 == 0 ? Value() : Value("value number " + std::to_string(next));
            ASSERT_EQ(*(*chunk)->value(1, r), expected);
        }
    }
    EXPECT_EQ(next, 5000);
    EXPECT_GT(chunks, 1u);
}

TEST_F(SqlTest, ReportsTheEngineErrorText) {
    auto missing = conn_->query("SELECT * FROM no_such_table");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), StartsWith("Catalog Error: Table with name no_such_table does not exist"));

    auto cast = conn_->query("SELECT CAST('x' || i AS BIGINT) FROM range(10) t(i)");
    // Depending on the plan the failure surfaces at execution or while reading.
    std::string text;
    if (!cast)
        text = cast.error().message();
    else if (auto all = cast->rows(); !all)
        text = all.error().message();
    EXPECT_THAT(text, StartsWith("Conversion Error:"));

    // One statement per query; execute takes several.
    EXPECT_FALSE(conn_->query("SELECT 1; SELECT 2"));
    ASSERT_TRUE(conn_->execute("CREATE TABLE t(v BIGINT); INSERT INTO t VALUES (1), (2)"));
    auto update = conn_->query("UPDATE t SET v = v + 1");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->rows_changed(), 2u);
}

TEST_F(SqlTest, EngineErrorsCarryTheirKind) {
    struct Case {
        std::string_view sql;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"SELEC 1", ErrorKind::Planning},
        {"SELECT nope FROM (SELECT 1 AS a)", ErrorKind::Planning},
        {"SELECT * FROM no_such_table", ErrorKind::Planning},
        {"SELECT CAST('x' AS INTEGER)", ErrorKind::Execution},
        {"SELECT * FROM read_parquet('/nonexistent/korvane/x.parquet')", ErrorKind::Execution},
    };
    for (const auto& c : cases) {
        for (bool prepared : {false, true}) {
            Error e;
            if (prepared) {
                auto r = conn_->query(c.sql);
                ASSERT_FALSE(r) << c.sql;
                e = r.error();
            } else {
                auto r = conn_->execute(c.sql);
                ASSERT_FALSE(r) << c.sql;
                e = r.error();
            }
            EXPECT_EQ(e.kind(), c.kind) << c.sql << ": " << e.message();
        }
    }
}

TEST_F(SqlTest, RefusesNulBytesInsteadOfTruncating) {
    std::string sql("SELECT 1\0; DROP TABLE x", 23);
    EXPECT_EQ(conn_->query(sql).error().message(), "SQL text contains a NUL byte");
    EXPECT_EQ(conn_->execute(sql).error().message(), "SQL text contains a NUL byte");
    EXPECT_EQ(quote_literal(std::string("a\0b", 3)).error().message(), "SQL literal contains a NUL byte");
    EXPECT_EQ(quote_identifier(std::string("a\0b", 3)).error().message(), "SQL identifier contains a NUL byte");
}

TEST_F(SqlTest, QuotedTextRoundTripsThroughTheEngine) {
    for (std::string text : {"plain", "it's", "''", "back\\slash\\'", "\"double\"", "", "line\nbreak", "ünï"}) {
        SCOPED_TRACE(text);
        auto lit = quote_literal(text);
        auto id = quote_identifier(text.empty() ? "x" : text);
        ASSERT_TRUE(lit && id);
        auto got = rows(fmt::format("SELECT {} AS {}", *lit, *id));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], Value(text));
    }
    EXPECT_EQ(*quote_literal("it's"), "'it''s'");
    EXPECT_EQ(*quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(SqlTest, ParquetWrittenUnderATemporaryNameReadsBack) {
    auto tmp = dir_ / ".data.parquet.tmp";
    auto final_path = dir_ / "data.parquet";
    ASSERT_TRUE(conn_->execute(fmt::format(
        "COPY (SELECT i AS id, i / 2 AS half, 'label ' || i AS label, i % 2 = 0 AS even, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE i END AS sparse FROM range(3000) t(i)) "
        "TO {} (FORMAT PARQUET, COMPRESSION ZSTD)",
        *quote_literal(tmp.string()))));
    stdfs::rename(tmp, final_path);

    auto path = *quote_literal(final_path.string());
    auto totals = rows(fmt::format(
        "SELECT count(*)::BIGINT, sum(half)::DOUBLE, count(sparse)::BIGINT, bool_and(even = (id % 2 = 0)) "
        "FROM read_parquet({})",
        path));
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0], (std::vector<Value>{std::int64_t{3000}, 0.5 * 2999 * 3000 / 2, std::int64_t{3000 - 429}, true}));

    auto some = rows(fmt::format(
        "SELECT id, half, label, even, sparse FROM read_parquet({}) WHERE id IN (0, 1, 2047, 2048) ORDER BY id", path));
    std::vector<std::vector<Value>> expected = {
        {std::int64_t{0}, 0.0, std::string("label 0"), true, Value()},
        {std::int64_t{1}, 0.5, std::string("label 1"), false, std::int64_t{1}},
        {std::int64_t{2047}, 1023.5, std::string("label 2047"), false, std::int64_t{2047}},
        {std::int64_t{2048}, 1024.0, std::string("label 2048"), true, std::int64_t{2048}},
    };
    EXPECT_EQ(some, expected);
}

TEST_F(SqlTest, ConfigurationIsAppliedAndLocked) {
    auto settings = rows(
        "SELECT current_setting('threads')::BIGINT, current_setting('temp_directory'), "
        "current_setting('TimeZone'), current_setting('autoinstall_known_extensions'), "
        "current_setting('autoload_known_extensions'), current_setting('allow_community_extensions')");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0], (std::vector<Value>{std::int64_t{2}, (dir_ / "spill").string(), std::string("UTC"), false,
                                               false, false}));

    for (std::string_view set : {"SET threads=8", "SET memory_limit='8GB'", "SET TimeZone='Europe/Berlin'",
                                 "SET autoinstall_known_extensions=true", "SET lock_configuration=false",
                                 "SET custom_extension_repository='http://example.com'"})
        EXPECT_THAT(error_of(set), HasSubstr("the configuration has been locked")) << set;

    // A later connection starts in UTC too, so day boundaries do not move.
    auto other = Connection::open(*db_);
    ASSERT_TRUE(other);
    auto day = rows(*other, "SELECT CAST(TIMESTAMPTZ '2024-03-01 23:30:00+00' AS DATE)::VARCHAR");
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0][0], Value(std::string("2024-03-01")));
}

TEST_F(SqlTest, ExtensionsCannotBeInstalledOrLoaded) {
    // A local listener stands in for an extension server: no connection may reach it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string repo = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));

    std::vector<std::string> attempts = {"INSTALL excel", "INSTALL spatial FROM community",
                                         "INSTALL excel FROM " + *quote_literal(repo),
                                         "FORCE INSTALL json FROM " + *quote_literal(repo), "LOAD excel"};
    std::atomic<bool> done = false;
    std::vector<std::string> errors;
    std::thread runner([&] {
        for (const auto& sql : attempts) {
            auto r = conn_->execute(sql);
            errors.push_back(r ? "succeeded" : r.error().message());
        }
        done = true;
    });
    // Connections that do arrive are closed at once, so a regression fails quickly instead of hanging.
    int reached = 0;
    while (!done) {
        pollfd pfd{listener, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                ++reached;
                ::close(fd);
            }
        }
    }
    runner.join();
    EXPECT_EQ(reached, 0);
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_NE(errors[i], "succeeded") << attempts[i];
    ::close(listener);

    // Functions of absent extensions fail without advice to switch downloads back on.
    std::string text = error_of("SELECT * FROM read_xlsx('book.xlsx')");
    EXPECT_THAT(text, StartsWith("Catalog Error: Table Function with name \"read_xlsx\" is not in the catalog"));
    EXPECT_THAT(text, Not(HasSubstr("autoinstall")));
    EXPECT_THAT(text, Not(HasSubstr("INSTALL")));
    EXPECT_THAT(error_of("SELECT * FROM read_csv('https://127.0.0.1:1/x.csv')"), HasSubstr("httpfs"));
}

TEST(EngineErrorText, OneLineWithoutInstallAdviceOrStatementText) {
    struct Case {
        std::string engine, shown;
    };
    const Case cases[] = {
        {"IO Error: Extension \"x\" not found.\nExtension \"excel\" is an existing extension.\n\n"
         "Install it first using \"INSTALL excel\".",
         "IO Error: Extension \"x\" not found. Extension \"excel\" is an existing extension."},
        {"Catalog Error: f is in the excel extension.\n\nPlease try installing and loading the "
         "excel extension by running:\nINSTALL excel;\nLOAD excel;\n\nAlternatively, consider "
         "enabling auto-install and auto-load by running:\nSET autoinstall_known_extensions=1;"
         "\n\nLINE 1: SELECT f()",
         "Catalog Error: f is in the excel extension."},
        {"Parser Error: syntax error\n\nLINE 1: x\n        ^", "Parser Error: syntax error"},
        {"Binder Error: Referenced column \"foo\" not found in FROM clause!\nCandidate bindings: \"city\"\n\n"
         "LINE 1: SELECT foo FROM read_parquet([...",
         "Binder Error: Referenced column \"foo\" not found in FROM clause! Candidate bindings: \"city\""},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_error_text(c.engine), c.shown);
}

TEST_F(SqlTest, StatementBindsOutsideTextAsAValueAndStreamsItsResult) {
    auto run = [&]() -> Result<QueryResult> {
        KV_TRY(Statement st, conn_->prepare("SELECT ? || '!' AS t, ? + 1 AS n FROM range(3000)"));
        EXPECT_EQ(st.parameter_count(), 2u);
        // Unbound parameters fail at run time, not silently as NULL.
        EXPECT_FALSE(st.run());
        KV_TRY_VOID(st.bind(1, std::string_view("x'); DROP TABLE y; --")));
        KV_TRY_VOID(st.bind(2, std::int64_t{41}));
        return st.run();
    };
    // The result stays readable after its Statement object is gone.
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();
    auto rows = result->rows();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 3000u);
    EXPECT_EQ(std::get<std::string>((*rows)[2999][0]), "x'); DROP TABLE y; --!");
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][1]), 42);
}

TEST(Database, FileDatabaseKeepsDataAcrossOpens) {
    std::string tmpl = (stdfs::temp_directory_path() / "korvane-sqlfile-XXXXXX").string();
    stdfs::path dir = ::mkdtemp(tmpl.data());
    DatabaseConfig config;
    config.file = dir / "store.duckdb";
    config.temp_directory = dir / "spill";
    {
        auto db = Database::open(config);
        ASSERT_TRUE(db) << db.error().chain_text();
        auto conn = Connection::open(*db);
        ASSERT_TRUE(conn->execute("CREATE TABLE kept AS SELECT 'stays' AS v"));
    }
    {
        auto db = Database::open(config);
        ASSERT_TRUE(db);
        auto conn = Connection::open(*db);
        auto result = conn->query("SELECT v FROM kept");
        ASSERT_TRUE(result);
        EXPECT_EQ(*result->rows(), (std::vector<std::vector<Value>>{{std::string("stays")}}));
    }
    stdfs::remove_all(dir);
}

TEST(Database, RefusesIncompleteConfiguration) {
    DatabaseConfig config;
    EXPECT_EQ(Database::open(config).error().message(), "database temp_directory must be set");
    config.temp_directory = "/tmp";
    config.memory_limit = "lots";
    EXPECT_EQ(Database::open(config).error().message(), "invalid database option memory_limit = `lots`");
    config.memory_limit = "1GB";
    config.file = "/dev/null/no/such/dir/db.duckdb";
    auto bad = Database::open(config);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "open database /dev/null/no/such/dir/db.duckdb");
    ASSERT_NE(bad.error().cause(), nullptr);
}

}  // namespace
}  // namespace korvane::platform::sql
