#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "platform/sql/quote.hpp"
#include "platform/sql/sql.hpp"
#include "services/keyvault/store/parquet.hpp"

namespace korvane::keyvault {
namespace {

namespace sql = platform::sql;

struct Engine {
    fs::path dir;
    std::optional<sql::Database> db;
    std::optional<sql::Connection> conn;
    Engine() {
        char tmpl[] = "/tmp/kvparquet_XXXXXX";
        dir = ::mkdtemp(tmpl);
        sql::DatabaseConfig cfg;
        cfg.temp_directory = dir / "spill";
        db.emplace(std::move(sql::Database::open(cfg).value()));
        conn.emplace(std::move(sql::Connection::open(*db).value()));
    }
    ~Engine() {
        conn.reset();
        db.reset();
        fs::remove_all(dir);
    }
    void copy(const std::string& select, const fs::path& to, const std::string& options) {
        const auto stmt = "COPY (" + select + ") TO " + sql::path_literal(to.string()).value() + " (FORMAT PARQUET" + options + ")";
        auto s = conn->execute(stmt);
        ASSERT_TRUE(s) << s.error().chain_text();
    }
    std::vector<std::vector<sql::Value>> rows(const std::string& q) { return conn->query(q).value().rows().value(); }
};

// The engine's own output: three codecs, dictionary and plain pages, nulls, several row groups.
TEST(ParquetReader, ReadsFilesTheEngineWrites) {
    Engine e;
    const std::string select =
        "SELECT i::BIGINT AS id, (i % 3)::INTEGER AS small, CASE WHEN i % 5 = 0 THEN NULL ELSE 'k' || (i % 7) END AS s, "
        "i / 4 AS d, i % 2 = 0 AS b FROM range(5000) t(i)";
    for (const std::string codec : {"UNCOMPRESSED", "SNAPPY", "ZSTD"}) {
        const auto path = e.dir / (codec + ".parquet");
        e.copy(select, path, ", COMPRESSION " + codec + ", ROW_GROUP_SIZE 2048");
        auto rows = read_parquet_rows(Env::system(), path);
        ASSERT_TRUE(rows) << codec << ": " << rows.error().chain_text();
        ASSERT_EQ(rows->size(), 5000u);
        for (int i : {0, 1, 5, 2047, 2048, 4999}) {
            Json want = {{"id", i}, {"small", i % 3}, {"d", i / 4.0}, {"b", i % 2 == 0}};
            want["s"] = i % 5 == 0 ? Json(nullptr) : Json("k" + std::to_string(i % 7));
            EXPECT_EQ((*rows)[i], want) << codec << " row " << i;
        }
    }
}

TEST(ParquetReader, RefusesWhatItDoesNotSupportByName) {
    Engine e;
    e.copy("SELECT 1::BIGINT AS id", e.dir / "gzip.parquet", ", COMPRESSION GZIP");
    auto gz = read_parquet_rows(Env::system(), e.dir / "gzip.parquet");
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().message(), "unsupported parquet compression codec GZIP");
    e.copy("SELECT TIMESTAMP '2024-01-01 00:00:00' AS t", e.dir / "ts.parquet", "");
    auto ts = read_parquet_rows(Env::system(), e.dir / "ts.parquet");
    ASSERT_FALSE(ts);
    EXPECT_TRUE(ts.error().message().starts_with("unsupported data type: Timestamp")) << ts.error().message();
    e.copy("SELECT [1, 2] AS l", e.dir / "list.parquet", "");
    auto list = read_parquet_rows(Env::system(), e.dir / "list.parquet");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "unsupported parquet schema: nested columns");
    auto junk = ParquetFile::from_bytes("not parquet at all");
    EXPECT_FALSE(junk);
}

// Our writer's files read back through our reader and through the engine alike.
TEST(ParquetWriter, TypesFollowTheInferenceTableAndTheEngineReadsThem) {
    Engine e;
    const auto path = e.dir / "ours.parquet";
    const std::vector<Json> rows = {
        Json::parse(R"({"id": "a", "n": 1, "m": 1, "z": null, "B": true, "arr": ["x", 1], "big": 18446744073709551615})"),
        Json::parse(R"({"id": "b", "n": 2.5, "m": "x", "B": false, "big": 1})"),
    };
    std::vector<const Json*> refs;
    for (const auto& r : rows) refs.push_back(&r);
    ASSERT_TRUE(write_parquet_rows(Env::system(), path, refs, KeyIndexSpec{"id", KeyNormalization::none}));
    auto f = ParquetFile::open(Env::system(), path).value();
    std::vector<std::string> names;
    for (const auto& c : f->columns()) names.push_back(c.name + ":" + c.type_text);
    EXPECT_EQ(names, (std::vector<std::string>{"B:Boolean", "arr:Utf8", "big:Utf8", "id:Utf8", "m:Utf8", "n:Float64", "z:Boolean"}));
    auto back = read_parquet_rows(Env::system(), path).value();
    EXPECT_EQ(back[0], Json::parse(R"({"B": true, "arr": "[\"x\",1]", "big": "18446744073709551615", "id": "a", "m": "1", "n": 1.0, "z": null})"));
    EXPECT_EQ(back[1], Json::parse(R"({"B": false, "arr": null, "big": "1", "id": "b", "m": "x", "n": 2.5, "z": null})"));
    auto engine_rows = e.rows("SELECT id, n, m, \"B\" FROM read_parquet(" + sql::path_literal(path.string()).value() + ") ORDER BY id");
    ASSERT_EQ(engine_rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(engine_rows[1][0]), "b");
    EXPECT_EQ(std::get<double>(engine_rows[1][1]), 2.5);
    EXPECT_EQ(std::get<std::string>(engine_rows[0][2]), "1");
    EXPECT_EQ(std::get<bool>(engine_rows[0][3]), true);
    EXPECT_TRUE(write_parquet_rows(Env::system(), e.dir / "none.parquet", {}, std::nullopt));
    EXPECT_FALSE(fs::exists(e.dir / "none.parquet"));
}

TEST(ParquetWriter, KeyColumnKeepsItsIntegersExact) {
    Engine e;
    struct Case { const char* rows; const char* type; std::vector<std::string> keys; };
    const Case cases[] = {
        {R"([{"k": 1}, {"k": -7}])", "Int64", {"1", "-7"}},
        {R"([{"k": 1.5}, {"k": 1e20}])", "Float64", {"1.5", "1e20"}},
        {R"([{"k": 1}, {"k": 2.5}])", "Utf8", {"1", "2.5"}},
        {R"([{"k": 18446744073709551615}, {"k": 3}])", "Utf8", {"18446744073709551615", "3"}},
        {R"([{"k": true}, {"k": false}])", "Boolean", {"true", "false"}},
        {R"([{"k": "  Pad "}, {"k": 4}])", "Utf8", {"  Pad ", "4"}},
    };
    for (const auto& c : cases) {
        const auto rows = Json::parse(c.rows);
        std::vector<const Json*> refs;
        for (const auto& r : rows) refs.push_back(&r);
        const auto path = e.dir / "k.parquet";
        ASSERT_TRUE(write_parquet_rows(Env::system(), path, refs, KeyIndexSpec{"k", KeyNormalization::trim}));
        auto f = ParquetFile::open(Env::system(), path).value();
        EXPECT_EQ(f->columns()[0].type_text, c.type) << c.rows;
        auto values = f->read_column(0, 0).value();
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < values.size(); ++i) keys.push_back(cell_key_text(values, i).value_or("<none>"));
        EXPECT_EQ(keys, c.keys) << c.rows;
        for (const auto& k : c.keys) {
            // Every key's own row group is a candidate under its normalised form.
            EXPECT_EQ(f->candidate_row_groups({"k", KeyNormalization::trim}, apply_normalization(KeyNormalization::trim, k)).size(), 1u);
        }
        EXPECT_TRUE(f->candidate_row_groups({"k", KeyNormalization::trim}, "zzzz-not-there").empty() ||
                    c.keys[0] > "zzzz");
        // Only rows in normalised key order are marked for a search instead of a scan.
        std::vector<std::string> normalised;
        for (const auto& k : c.keys) normalised.push_back(apply_normalization(KeyNormalization::trim, k));
        EXPECT_EQ(f->keys_sorted({"k", KeyNormalization::trim}), std::is_sorted(normalised.begin(), normalised.end())) << c.rows;
        EXPECT_FALSE(f->keys_sorted({"k", KeyNormalization::none})) << c.rows;
    }
}

}  // namespace
}  // namespace korvane::keyvault
