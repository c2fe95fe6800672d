#include "platform/sql/exact_names.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sql/parquet_footer.hpp"

namespace korvane::platform::sql {
namespace {

namespace stdfs = std::filesystem;

class ExactNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() /
               fmt::format("kv-exact-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        auto ctx = QueryContext::open();
        ASSERT_TRUE(ctx) << ctx.error().message();
        ctx_.emplace(std::move(*ctx));
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::string> column_names(const std::string& p) {
        auto footer = read_parquet_footer(p);
        EXPECT_TRUE(footer) << footer.error().chain_text();
        if (!footer) return {};
        auto names = parquet_column_names(footer->metadata);
        EXPECT_TRUE(names) << names.error().chain_text();
        return names ? *names : std::vector<std::string>{};
    }
    // Values by position as "v0|v1|..." lines.
    std::string values(const std::string& p, std::size_t columns) {
        std::string alias, items;
        for (std::size_t i = 0; i < columns; ++i) {
            alias += fmt::format("{}c{}", i ? ", " : "", i);
            items += fmt::format("{}coalesce(CAST(c{} AS VARCHAR), 'NULL')", i ? " || '|' || " : "", i);
        }
        auto r = ctx_->connection().query(
            fmt::format("SELECT {} FROM read_parquet('{}') AS t({}) ORDER BY ALL", items, p, alias));
        if (!r) return "ERR " + r.error().message();
        auto rows = r->rows();
        if (!rows) return "ERR " + rows.error().message();
        std::string out;
        for (const auto& row : *rows) out += std::get<std::string>(row[0]) + "\n";
        return out;
    }
    Status exec(const std::string& sql) { return ctx_->connection().execute(sql); }

    stdfs::path dir_;
    std::optional<QueryContext> ctx_;
};

const char* kRows = "SELECT * FROM (VALUES (1, 10, {'k': 'x'}, ['a']), (2, 20, {'k': 'y'}, []), (3, 30, NULL, NULL)) "
                    "v(\"Amount\", \"x\", \"S\", \"L\")";

TEST_F(ExactNamesTest, RenamedFooterKeepsDataAndNestedColumns) {
    // Small row groups, so that every row group's column paths are renamed.
    ASSERT_TRUE(exec(fmt::format("COPY ({}) TO '{}' (FORMAT PARQUET, ROW_GROUP_SIZE 1)", kRows, path("p.parquet"))));
    ASSERT_TRUE(rename_parquet_file_columns(path("p.parquet"), {"Amount", "amount", "ÉtÉ \"q\"", "amount_1"}));
    EXPECT_EQ(column_names(path("p.parquet")), (std::vector<std::string>{"Amount", "amount", "ÉtÉ \"q\"", "amount_1"}));
    EXPECT_EQ(values(path("p.parquet"), 4), "1|10|{'k': x}|[a]\n2|20|{'k': y}|[]\n3|30|NULL|NULL\n");
}

TEST_F(ExactNamesTest, OrdinaryNamesWriteTheSameBytesEitherWay) {
    // Names the engine writes unchanged: our path must give the very same files.
    std::string select =
        "SELECT 1 AS \"a,b\", 'x\"y' AS \"q\"\"x\", 2.5::DOUBLE AS \" sp \", NULL AS \"nl\nx\", 3 AS \"é/\\\", "
        "{'k': [1, 2], 'z': 'a\"}'} AS s, chr(1) AS \"c\x01\x1f\", 'v' AS \"tab\tx\", 4 AS \"#\" "
        "UNION ALL SELECT 5, 'w', NULL, 'n', 6, NULL, NULL, NULL, 7";
    auto schema = ctx_->describe(select);
    ASSERT_TRUE(schema) << schema.error().message();
    std::vector<std::string> names;
    for (const auto& f : *schema) names.push_back(f.name);
    struct Case {
        CopyFormat format;
        const char* ext;
        const char* plain;
        const char* ours;
    } cases[] = {
        {CopyFormat::Parquet, ".parquet", "FORMAT PARQUET, COMPRESSION ZSTD", "FORMAT PARQUET, COMPRESSION ZSTD"},
        {CopyFormat::Csv, ".csv", "FORMAT CSV, HEADER true", "FORMAT CSV, HEADER false"},
        {CopyFormat::Json, ".json", "FORMAT JSON", "FORMAT JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        std::string plain = path(std::string("plain") + c.ext), ours = path(std::string("ours") + c.ext);
        ASSERT_TRUE(ctx_->copy_to_file(select, plain, c.plain));
        auto s = copy_with_exact_names(*ctx_, select, names, c.format, c.ours, ours);
        ASSERT_TRUE(s) << s.error().chain_text();
        EXPECT_EQ(slurp(ours), slurp(plain));
    }
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 6) << "temporary files left";
}

TEST_F(ExactNamesTest, NamesEqualUpToCaseKeepTheirNamesAndValues) {
    std::string select = "SELECT 1 AS \"Amount\", 2 AS \"amount\", 'x' AS \"AMOUNT\"";
    auto schema = ctx_->describe(select);
    ASSERT_TRUE(schema);
    for (auto [format, ext, options] : {std::tuple{CopyFormat::Parquet, ".parquet", "FORMAT PARQUET"},
                                        std::tuple{CopyFormat::Csv, ".csv", "FORMAT CSV, HEADER true"},
                                        std::tuple{CopyFormat::Json, ".json", "FORMAT JSON"}}) {
        std::string p = path(std::string("out") + ext);
        auto s = copy_to_file_keeping_names(*ctx_, select, *schema, format, options, p);
        ASSERT_TRUE(s) << s.error().chain_text();
    }
    EXPECT_EQ(column_names(path("out.parquet")), (std::vector<std::string>{"Amount", "amount", "AMOUNT"}));
    EXPECT_EQ(values(path("out.parquet"), 3), "1|2|x\n");
    EXPECT_EQ(slurp(path("out.csv")), "Amount,amount,AMOUNT\n1,2,x\n");
    EXPECT_EQ(slurp(path("out.json")), "{\"Amount\":1,\"amount\":2,\"AMOUNT\":\"x\"}\n");
}

TEST_F(ExactNamesTest, FailedCopyLeavesNothing) {
    auto s = copy_with_exact_names(*ctx_, "SELECT error('boom') AS a, 1 AS \"A\"", {"a", "A"}, CopyFormat::Csv,
                                   "FORMAT CSV, HEADER false", path("x.csv"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(stdfs::is_empty(dir_));
}

TEST_F(ExactNamesTest, CorruptFootersFailClearly) {
    ASSERT_TRUE(exec(fmt::format("COPY ({}) TO '{}' (FORMAT PARQUET)", kRows, path("good.parquet"))));
    std::string good = slurp(path("good.parquet"));
    auto footer = read_parquet_footer(path("good.parquet"));
    ASSERT_TRUE(footer);
    const std::string& meta = footer->metadata;
    // Every truncation of the metadata is refused, never read past its end.
    for (std::size_t n = 0; n < meta.size(); ++n) {
        auto names = parquet_column_names(std::string_view(meta).substr(0, n));
        ASSERT_FALSE(names) << n;
        EXPECT_TRUE(names.error().message().starts_with("corrupt Parquet footer: ")) << names.error().message();
    }
    // Every single-byte corruption gives an answer or an error, never a crash.
    for (std::size_t i = 0; i < meta.size(); ++i)
        for (unsigned char v : {0x00, 0x0f, 0x7f, 0x80, 0xff}) {
            std::string bad = meta;
            bad[i] = static_cast<char>(v);
            (void)parquet_column_names(bad);
            (void)rename_parquet_columns(bad, {"a", "b", "c", "d"});
        }
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
    };
    std::vector<Case> files = {
        {"empty", "", "not a Parquet file: too short"},
        {"short", "PAR1PAR1", "not a Parquet file: too short"},
        {"bad_magic", good.substr(0, good.size() - 1) + "X", "not a Parquet file: no PAR1 magic"},
        {"length_past_start", "PAR1" + std::string(8, 'x') + le32(9) + "PAR1", "length 9 exceeds the file"},
        {"huge_length", "PAR1" + le32(0xffffffff) + "PAR1", "exceeds the file"},
        {"huge_list", "PAR1" + std::string("\x19\xfc\xff\xff\xff\xff\x0f", 7) + le32(7) + "PAR1",
         "corrupt Parquet footer: list longer than the footer"},
        {"deep_nesting", "PAR1" + std::string(200, '\x1c') + le32(200) + "PAR1", "nested too deeply"},
        {"long_varint", "PAR1" + std::string("\x15", 1) + std::string(11, '\x80') + le32(12) + "PAR1",
         "varint longer than ten bytes"},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.name);
        std::string p = path(std::string(c.name) + ".parquet");
        std::ofstream(p, std::ios::binary) << c.bytes;
        auto r = read_parquet_footer(p);
        Status s;
        if (!r) {
            s = std::unexpected(r.error());
        } else if (auto names = parquet_column_names(r->metadata); !names) {
            s = std::unexpected(names.error());
        }
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().chain_text().find(c.error), std::string::npos) << s.error().chain_text();
        // The rename refuses the same file and leaves it as it was.
        EXPECT_FALSE(rename_parquet_file_columns(p, {"a"}));
        EXPECT_EQ(slurp(p), c.bytes);
    }
    EXPECT_FALSE(rename_parquet_columns(meta, {"only_one"}));
}

TEST(ExactNamePieces, Collisions) {
    EXPECT_TRUE(names_collide({"Amount", "x", "amount"}));
    EXPECT_TRUE(names_collide({"a", "a"}));
    EXPECT_FALSE(names_collide({"Amount", "amount_1", "Été", "éTÉ"}));  // ASCII folding only
}

}  // namespace
}  // namespace korvane::platform::sql

namespace korvane::platform::sql {
namespace {

// Equal schema bytes mean the engine reads the files alike; any difference in name case, type or
// nullability shows; a rewritten file is read again rather than served from the cache.
TEST_F(ExactNamesTest, FooterSchemasCompareByDeclarationAndFollowRewrites) {
    struct Case {
        std::string name;
        std::string select;
    };
    const std::vector<Case> cases{
        {"base", "SELECT 1::BIGINT AS a, 'x' AS b"},
        {"same", "SELECT 2::BIGINT AS a, 'yy' AS b FROM range(3)"},
        {"case", "SELECT 1::BIGINT AS A, 'x' AS b"},
        {"type", "SELECT 1::INTEGER AS a, 'x' AS b"},
        {"order", "SELECT 'x' AS b, 1::BIGINT AS a"},
    };
    std::map<std::string, std::string> bytes;
    for (const auto& c : cases) {
        ASSERT_TRUE(exec(fmt::format("COPY ({}) TO '{}' (FORMAT PARQUET)", c.select, path(c.name + ".parquet"))));
        auto schema = cached_footer_schema(path(c.name + ".parquet"));
        ASSERT_TRUE(schema) << schema.error().chain_text();
        bytes[c.name] = (*schema)->schema_bytes;
    }
    EXPECT_EQ(bytes["base"], bytes["same"]);
    for (const char* other : {"case", "type", "order"}) EXPECT_NE(bytes["base"], bytes[other]) << other;

    auto before = cached_footer_schema(path("base.parquet"));
    ASSERT_TRUE(before);
    EXPECT_EQ((*before)->names, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(exec(fmt::format("COPY (SELECT 1 AS a, 2 AS b, 3 AS c) TO '{}' (FORMAT PARQUET)", path("base.parquet"))));
    auto after = cached_footer_schema(path("base.parquet"));
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)->names, (std::vector<std::string>{"a", "b", "c"}));

    EXPECT_FALSE(cached_footer_schema(path("missing.parquet")));
}

}  // namespace
}  // namespace korvane::platform::sql
