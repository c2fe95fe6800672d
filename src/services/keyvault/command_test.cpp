#include "services/keyvault/command.hpp"

#include <cmath>

#include "platform/cli/testing.hpp"
#include "platform/config/section_test_support.hpp"

namespace korvane::keyvault {
namespace {

constexpr std::string_view kGoldenDir = "src/services/keyvault/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane keyvault [OPTIONS]";

std::expected<KeyVaultArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane keyvault"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_keyvault_args(w, env_of(std::move(env)));
}

TEST(KeyVaultArgs, HelpMatchesGoldenFile) { expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "keyvault_help.txt")); }

TEST(KeyVaultArgs, NoWordsGiveTheBuiltInRecord) {
    auto r = parse({});
    ASSERT_TRUE(r) << r.error().text;
    KeyVaultArgs want;  // the record's initial values are the built-in defaults
    EXPECT_EQ(r->bind, "0.0.0.0:8083");
    EXPECT_EQ(r->data_root, "./data/keyvault/store");
    EXPECT_EQ(r->bucket_count, 1u);
    EXPECT_EQ(r->bucket_dir_template, "bucket={bucket:04}");
    EXPECT_EQ(r->key_column, "");
    EXPECT_EQ(r->key_hash, "xxh3");
    EXPECT_EQ(r->key_normalization, "trim");
    EXPECT_FALSE(r->cache_enabled);
    EXPECT_FALSE(r->writer_lock_unsafe_override);
    EXPECT_EQ(r->cache_max_capacity, 100000u);
    EXPECT_TRUE(r->flush_enabled);
    EXPECT_TRUE(r->dirty_reject_flush_attempt);
    EXPECT_TRUE(r->compaction_enabled);
    EXPECT_TRUE(r->vacuum_enabled);
    EXPECT_EQ(r->flush_global_bytes, 1073741824u);
    EXPECT_EQ(r->max_dirty_bytes_per_bucket, 268435456u);
    EXPECT_EQ(r->vacuum_keep_manifests, 3u);
    EXPECT_DOUBLE_EQ(r->dirty_flush_watermark, 0.6);
    EXPECT_DOUBLE_EQ(r->dirty_pressure_watermark, 0.8);
    EXPECT_DOUBLE_EQ(r->dirty_reject_watermark, 0.9);
    EXPECT_EQ(r->patches, want.patches);
    EXPECT_EQ(r->masks, want.masks);
    EXPECT_FALSE(r->svc_token);
    EXPECT_EQ(r->compaction_max_active_rows, want.compaction_max_active_rows);
    EXPECT_EQ(r->vacuum_orphan_retention_secs, want.vacuum_orphan_retention_secs);
}

TEST(KeyVaultArgs, CommandLineBeatsEnvironmentBeatsDefault) {
    auto env_only = parse({}, {{"KORVANE_KEYVAULT_BUCKET_COUNT", "64"}, {"KORVANE_KEYVAULT_COMPACTION_ENABLED", "false"},
                               {"KORVANE_KEYVAULT_CACHE_ENABLED", "true"}});
    ASSERT_TRUE(env_only) << env_only.error().text;
    EXPECT_EQ(env_only->bucket_count, 64u);
    EXPECT_FALSE(env_only->compaction_enabled);
    EXPECT_TRUE(env_only->cache_enabled);

    auto both = parse({"--bucket-count", "128", "--compaction-enabled", "--cache-enabled"},
                      {{"KORVANE_KEYVAULT_BUCKET_COUNT", "64"}, {"KORVANE_KEYVAULT_COMPACTION_ENABLED", "false"},
                       {"KORVANE_KEYVAULT_CACHE_ENABLED", "false"}});
    ASSERT_TRUE(both) << both.error().text;
    EXPECT_EQ(both->bucket_count, 128u);
    EXPECT_TRUE(both->compaction_enabled);
    EXPECT_TRUE(both->cache_enabled);
}

TEST(KeyVaultArgs, ValueReaders) {
    auto r = parse({"--cache-max-capacity", "+7", "--flush-parallelism=+4", "--bucket-count", "0", "--key-hash", "md5",
                    "--vacuum-keep-manifests", "0", "--dirty-pressure-watermark", "0.75", "--dirty-reject-watermark",
                    "1e0", "--dirty-flush-watermark", ".5"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->cache_max_capacity, 7u);
    EXPECT_EQ(r->flush_parallelism, 4u);
    EXPECT_EQ(r->bucket_count, 0u);
    EXPECT_EQ(r->key_hash, "md5");
    EXPECT_EQ(r->vacuum_keep_manifests, 0u);
    EXPECT_DOUBLE_EQ(r->dirty_pressure_watermark, 0.75);
    EXPECT_DOUBLE_EQ(r->dirty_reject_watermark, 1.0);
    EXPECT_DOUBLE_EQ(r->dirty_flush_watermark, 0.5);

    // Not finite values pass the parser; the keyvault's own checks refuse them.
    auto odd = parse({"--dirty-reject-watermark", "inf", "--dirty-flush-watermark", "NaN",
                      "--dirty-pressure-watermark=-Infinity"});
    ASSERT_TRUE(odd) << odd.error().text;
    EXPECT_TRUE(std::isinf(odd->dirty_reject_watermark));
    EXPECT_TRUE(std::isnan(odd->dirty_flush_watermark));
    EXPECT_LT(odd->dirty_pressure_watermark, 0);
}

TEST(KeyVaultArgs, FloatReaderTable) {
    for (std::string_view ok : {"0", "0.75", ".5", "5.", "+1", "-2.5", "1e-1", "1E+3", "inf", "INF", "infinity", "nan"})
        EXPECT_TRUE(read_float(ok)) << ok;
    for (std::string_view bad : {"", ".", "e1", "1e", "0x10", "1.2.3", " 1", "1 ", "infx", "1_000", "+"})
        EXPECT_FALSE(read_float(bad)) << bad;
}

TEST(KeyVaultArgs, ParseErrors) {
    struct Case {
        Words words;
        std::map<std::string, std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {{"--bucket-count", "4294967296"}, {},
         "invalid value '4294967296' for '--bucket-count <BUCKET_COUNT>': 4294967296 is not in 0..=4294967295"},
        {{"--bucket-count=-1"}, {}, "invalid value '-1' for '--bucket-count <BUCKET_COUNT>': -1 is not in 0..=4294967295"},
        {{"--bucket-count", "many"}, {},
         "invalid value 'many' for '--bucket-count <BUCKET_COUNT>': invalid digit found in string"},
        {{"--cache-max-capacity", "18446744073709551616"}, {},
         "invalid value '18446744073709551616' for '--cache-max-capacity <CACHE_MAX_CAPACITY>': number too large to "
         "fit in target type"},
        {{"--dirty-flush-watermark", "high"}, {},
         "invalid value 'high' for '--dirty-flush-watermark <DIRTY_FLUSH_WATERMARK>': invalid float literal"},
        {{"--cache-enabled=true"}, {}, "unexpected value 'true' for '--cache-enabled' found; no more were expected"},
        {{}, {{"KORVANE_KEYVAULT_COMPACTION_ENABLED", "0"}},
         "invalid value '0' for '--compaction-enabled'\n  [possible values: true, false]"},
        {{}, {{"KORVANE_KEYVAULT_CACHE_ENABLED", "TRUE"}},
         "invalid value 'TRUE' for '--cache-enabled'\n  [possible values: true, false]"},
        {{"--bind"}, {}, "a value is required for '--bind <BIND>' but none was supplied"},
        {{"--bind", "a", "--bind", "b"}, {}, "the argument '--bind <BIND>' cannot be used multiple times"},
        {{"--flush"}, {}, "unexpected argument '--flush' found"},
        {{"serve"}, {}, "unexpected argument 'serve' found"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words, c.env), kUsage), c.message);
}

TEST(KeyVaultArgs, SectionReplacesValuesStillAtTheirDefault) {
    auto cfg = platform::config::testing::read_section<KeyVaultConfig>("[keyvault]\nbind = \"127.0.0.1:9999\"\nbucket_count = 8\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Typed values equal to the default still yield; a different value wins.
    auto typed_default = parse({"--bind", "0.0.0.0:8083"}, {{"KORVANE_KEYVAULT_BUCKET_COUNT", "1"}});
    ASSERT_TRUE(typed_default);
    KeyVaultArgs layered = apply_keyvault_config(*typed_default, *cfg);
    EXPECT_EQ(layered.bind, "127.0.0.1:9999");
    EXPECT_EQ(layered.bucket_count, 8u);

    auto own = parse({"--bind", "127.0.0.1:1"});
    ASSERT_TRUE(own);
    EXPECT_EQ(apply_keyvault_config(*own, *cfg).bind, "127.0.0.1:1");
}

}  // namespace
}  // namespace korvane::keyvault
