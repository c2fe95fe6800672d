#include "services/keyvault/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/config/section_test_support.hpp"

namespace korvane::keyvault {
namespace {

using keyvault::KeyVaultArgs;

Result<KeyVaultConfig> read(std::string_view text) { return platform::config::testing::read_section<KeyVaultConfig>(text); }
std::string message_of(std::string_view text) { return platform::config::testing::section_message<KeyVaultConfig>(text); }

TEST(KeyVaultRead, KeysSetAndUnset) {
    auto none = read("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->bucket_count);
    EXPECT_FALSE(none->cache.enabled);
    EXPECT_FALSE(none->patches.uri);

    auto r = read(R"(
[keyvault]
bucket_cuont = 7
bucket_count = 4294967295
svc_token = ""
future_key = { nested = [1, "x"] }

[keyvault.cache]
enabled = true

[keyvault.dirty]
flush_watermark = 1
pressure_watermark = 7.5

[keyvault.key]
column = ""

[keyvault.patches]
enabled = true

[keyvault.compaction.extra]
anything = 1
)");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bucket_count, 4294967295u);
    EXPECT_EQ(r->svc_token, "");
    EXPECT_EQ(r->cache.enabled, true);
    EXPECT_FALSE(r->cache.ttl_secs);
    EXPECT_FALSE(r->cache.max_capacity);
    EXPECT_EQ(r->dirty.flush_watermark, 1.0);
    EXPECT_EQ(r->dirty.pressure_watermark, 7.5);
    EXPECT_EQ(r->key.column, "");
    EXPECT_EQ(r->patches.enabled, true);
    EXPECT_FALSE(r->patches.uri);
    EXPECT_FALSE(r->masks.enabled);
}

TEST(KeyVaultRead, RefusedValues) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[keyvault]\nbucket_count = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[keyvault]\nbucket_count = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[keyvault.dirty]\nflush_watermark = \"0.5\"\n", "invalid type: string \"0.5\", expected f64"},
        {"[keyvault.flush]\nparallelism = -2\n", "invalid value: integer `-2`, expected usize"},
        {"[keyvault.vacuum]\nretention_secs = \"1\"\n", "invalid type: string \"1\", expected u64"},
        {"[keyvault.cache]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"keyvault = 3\n", "invalid type: integer `3`, expected struct KeyVaultConfig"},
        {"[keyvault]\nmasks = \"off\"\n", "invalid type: string \"off\", expected struct KeyVaultOverlayConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

// The services check: a section without a key column is refused once layered over the defaults.
TEST(KeyVaultRead, SectionThroughLayeringAndValidation) {
    auto file = read("[keyvault]\nbucket_count = 64\n[keyvault.key]\nhash = \"XXH3\"\n");
    ASSERT_TRUE(file);
    auto a = apply_keyvault_config(KeyVaultArgs{}, *file);
    EXPECT_EQ(a.bucket_count, 64u);
    EXPECT_EQ(validate_keyvault_config(a).error().message(), "keyvault.key.column is required");
}

std::string validate(const KeyVaultArgs& a) {
    auto r = validate_keyvault_config(a);
    return r ? "ok" : r.error().message();
}

TEST(KeyVaultLayering, NoFileKeepsOptionsAndRefusesMissingKeyColumn) {
    auto a = apply_keyvault_config(KeyVaultArgs{}, KeyVaultConfig{});
    EXPECT_EQ(a.bind, "0.0.0.0:8083");
    EXPECT_EQ(a.data_root, "./data/keyvault/store");
    EXPECT_EQ(a.bucket_count, 1u);
    EXPECT_EQ(a.key_column, "");
    EXPECT_TRUE(a.flush_enabled);
    EXPECT_TRUE(a.vacuum_enabled);
    EXPECT_EQ(a.patches, keyvault::KeyVaultOverlaySettings{});
    EXPECT_FALSE(a.svc_token);
    EXPECT_EQ(validate(a), "keyvault.key.column is required");
}

TEST(KeyVaultLayering, DefaultRuleAcrossKinds) {
    KeyVaultConfig file;
    file.bucket_count = 64;
    file.data_root = "/kv";
    file.bind = "127.0.0.1:1";
    file.dirty.flush_watermark = 0.5;
    file.flush.interval_secs = 0;

    const struct {
        const char* name;
        void (*set)(KeyVaultArgs&);
        std::uint32_t bucket_count;
        std::string data_root;
        std::string bind;
        double flush_watermark;
    } cases[] = {
        {"not given", [](KeyVaultArgs&) {}, 64, "/kv", "127.0.0.1:1", 0.5},
        {"given as the defaults",
         [](KeyVaultArgs& a) {
             a.bucket_count = 1, a.data_root = "./data/keyvault/store/", a.bind = "0.0.0.0:8083";
             a.dirty_flush_watermark = 0.6 + 0x1p-54;
         },
         64, "/kv", "127.0.0.1:1", 0.5},
        {"given otherwise",
         [](KeyVaultArgs& a) {
             a.bucket_count = 2, a.data_root = "data/keyvault/store", a.bind = "0.0.0.0:9";
             a.dirty_flush_watermark = 0.7;
         },
         2, "data/keyvault/store", "0.0.0.0:9", 0.7},
    };
    for (const auto& c : cases) {
        KeyVaultArgs a;
        c.set(a);
        a = apply_keyvault_config(a, file);
        EXPECT_EQ(a.bucket_count, c.bucket_count) << c.name;
        EXPECT_EQ(a.data_root, c.data_root) << c.name;
        EXPECT_EQ(a.bind, c.bind) << c.name;
        EXPECT_EQ(a.dirty_flush_watermark, c.flush_watermark) << c.name;
        // A zero from the file is applied like any other value.
        EXPECT_EQ(a.flush_interval_secs, 0u) << c.name;
    }
}

TEST(KeyVaultLayering, SwitchRules) {
    struct Case {
        const char* name;
        bool option;
        std::optional<bool> file;
        bool or_rule;  // writer_lock_unsafe_override, cache.enabled
        bool t_rule;   // flush.enabled, dirty.reject_flush_attempt
        bool f_rule;   // compaction.enabled, vacuum.enabled
    };
    const Case cases[] = {
        {"off, file on", false, true, true, false, true},
        {"off, file off", false, false, false, false, false},
        {"off, file silent", false, std::nullopt, false, false, false},
        {"on, file off", true, false, true, false, false},
        {"on, file on", true, true, true, true, true},
        {"on, file silent", true, std::nullopt, true, true, true},
    };
    for (const auto& c : cases) {
        KeyVaultArgs a;
        a.writer_lock_unsafe_override = a.cache_enabled = c.option;
        a.flush_enabled = a.dirty_reject_flush_attempt = c.option;
        a.compaction_enabled = a.vacuum_enabled = c.option;
        KeyVaultConfig f;
        f.writer_lock_unsafe_override = f.cache.enabled = c.file;
        f.flush.enabled = f.dirty.reject_flush_attempt = c.file;
        f.compaction.enabled = f.vacuum.enabled = c.file;
        a = apply_keyvault_config(a, f);
        EXPECT_EQ(a.writer_lock_unsafe_override, c.or_rule) << c.name;
        EXPECT_EQ(a.cache_enabled, c.or_rule) << c.name;
        EXPECT_EQ(a.flush_enabled, c.t_rule) << c.name;
        EXPECT_EQ(a.dirty_reject_flush_attempt, c.t_rule) << c.name;
        EXPECT_EQ(a.compaction_enabled, c.f_rule) << c.name;
        EXPECT_EQ(a.vacuum_enabled, c.f_rule) << c.name;
    }
}

TEST(KeyVaultLayering, KeyColumnOverlaysAndToken) {
    KeyVaultConfig f;
    f.key.column = "customer_id";
    f.svc_token = "   ";
    f.masks.enabled = true;
    f.masks.uri = "s3://b/p";
    f.masks.aws_region = "eu-west-1";

    KeyVaultArgs a;
    a.key_column = " ";
    a = apply_keyvault_config(a, f);
    EXPECT_EQ(a.key_column, "customer_id");
    EXPECT_FALSE(a.svc_token);
    EXPECT_FALSE(a.patches.enabled);
    EXPECT_TRUE(a.masks.enabled);
    EXPECT_EQ(a.masks.uri, "s3://b/p");
    EXPECT_EQ(a.masks.aws_region, "eu-west-1");
    EXPECT_EQ(a.masks.poll_secs, 60u);
    EXPECT_EQ(a.masks.file_glob, "*.parquet");
    EXPECT_FALSE(a.masks.key_column);

    KeyVaultArgs b;
    b.key_column = "from_option";
    f.svc_token = " tok ";
    b = apply_keyvault_config(b, f);
    EXPECT_EQ(b.key_column, "from_option");
    EXPECT_EQ(b.svc_token, " tok ");
}

KeyVaultArgs valid_args() {
    KeyVaultArgs a;
    a.key_column = "k";
    return a;
}

TEST(KeyVaultValidation, RulesInOrder) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        void (*mutate)(KeyVaultArgs&);
        std::string message;
    } cases[] = {
        {"defaults with a key column", [](KeyVaultArgs&) {}, "ok"},
        {"bucket count", [](KeyVaultArgs& a) { a.bucket_count = 0, a.key_column = ""; }, "keyvault.bucket_count must be > 0"},
        {"blank key column", [](KeyVaultArgs& a) { a.key_column = " \t"; }, "keyvault.key.column is required"},
        {"hash", [](KeyVaultArgs& a) { a.key_hash = " MD5 "; },
         "unsupported keyvault.key.hash: md5 (only \"xxh3\" is supported; it matches KeyVault bucket routing)"},
        {"hash in capitals", [](KeyVaultArgs& a) { a.key_hash = "XXH3"; }, "ok"},
        {"normalization", [](KeyVaultArgs& a) { a.key_normalization = " Upper"; },
         "unsupported keyvault.key.normalization: upper (expected none, trim, lowercase, or trim_lowercase)"},
        {"normalization spelt with a hyphen", [](KeyVaultArgs& a) { a.key_normalization = " Trim-Lowercase "; }, "ok"},
        {"compaction interval", [](KeyVaultArgs& a) { a.compaction_interval_secs = 0, a.recovery_stale_tmp_secs = 0; },
         "keyvault.compaction.interval_secs must be > 0"},
        {"recovery", [](KeyVaultArgs& a) { a.recovery_stale_tmp_secs = 0; }, "keyvault.recovery_stale_tmp_secs must be > 0"},
        {"cache ttl", [](KeyVaultArgs& a) { a.cache_enabled = true, a.cache_ttl_secs = 0; },
         "keyvault.cache.ttl_secs must be > 0 when cache is enabled"},
        {"cache bounds", [](KeyVaultArgs& a) { a.cache_enabled = true, a.cache_max_capacity = 0; },
         "keyvault.cache.max_capacity or keyvault.cache.max_bytes must be > 0 when cache is enabled"},
        {"cache off is not checked", [](KeyVaultArgs& a) { a.cache_ttl_secs = 0, a.cache_max_capacity = 0; }, "ok"},
        {"flush interval", [](KeyVaultArgs& a) { a.flush_interval_secs = 0; }, "keyvault.flush.interval_secs must be > 0"},
        {"flush rows", [](KeyVaultArgs& a) { a.flush_global_rows = 0; }, "keyvault.flush.global_rows must be > 0"},
        {"flush bytes", [](KeyVaultArgs& a) { a.flush_global_bytes = 0; }, "keyvault.flush.global_bytes must be > 0"},
        {"flush age", [](KeyVaultArgs& a) { a.flush_max_age_secs = 0; }, "keyvault.flush.max_age_secs must be > 0"},
        {"flush parallelism", [](KeyVaultArgs& a) { a.flush_parallelism = 0; }, "keyvault.flush.parallelism must be > 0"},
        {"flush buckets", [](KeyVaultArgs& a) { a.flush_max_buckets_per_tick = 0; },
         "keyvault.flush.max_buckets_per_tick must be > 0"},
        {"one sparse minimum at 0", [](KeyVaultArgs& a) { a.flush_min_bucket_rows = 0; }, "ok"},
        {"both sparse minimums", [](KeyVaultArgs& a) { a.flush_min_bucket_rows = 0, a.flush_min_bucket_bytes = 0; },
         "keyvault.flush.min_bucket_rows or keyvault.flush.min_bucket_bytes must be > 0"},
        {"sparse age", [](KeyVaultArgs& a) { a.flush_sparse_max_age_secs = 0; },
         "keyvault.flush.sparse_max_age_secs must be > 0"},
        {"dirty entries", [](KeyVaultArgs& a) { a.max_dirty_entries = 0; }, "keyvault.dirty.max_entries must be > 0"},
        {"dirty bytes", [](KeyVaultArgs& a) { a.max_dirty_bytes = 0; }, "keyvault.dirty.max_bytes must be > 0"},
        {"dirty buckets", [](KeyVaultArgs& a) { a.max_dirty_buckets = 0; }, "keyvault.dirty.max_buckets must be > 0"},
        {"dirty entries per bucket", [](KeyVaultArgs& a) { a.max_dirty_entries_per_bucket = 0; },
         "keyvault.dirty.max_entries_per_bucket must be > 0"},
        {"dirty bytes per bucket", [](KeyVaultArgs& a) { a.max_dirty_bytes_per_bucket = 0; },
         "keyvault.dirty.max_bytes_per_bucket must be > 0"},
        {"flush watermark zero", [](KeyVaultArgs& a) { a.dirty_flush_watermark = 0.0; },
         "keyvault.dirty.flush_watermark must be finite and within (0.0, 1.0]"},
        {"pressure watermark NaN", [](KeyVaultArgs& a) { a.dirty_pressure_watermark = nan; },
         "keyvault.dirty.pressure_watermark must be finite and within (0.0, 1.0]"},
        {"reject watermark infinite", [](KeyVaultArgs& a) { a.dirty_reject_watermark = inf; },
         "keyvault.dirty.reject_watermark must be finite and within (0.0, 1.0]"},
        {"reject watermark above 1", [](KeyVaultArgs& a) { a.dirty_reject_watermark = 1.0000001; },
         "keyvault.dirty.reject_watermark must be finite and within (0.0, 1.0]"},
        {"flush above pressure", [](KeyVaultArgs& a) { a.dirty_flush_watermark = 0.85; },
         "keyvault.dirty.flush_watermark must be <= dirty.pressure_watermark"},
        {"pressure above reject", [](KeyVaultArgs& a) { a.dirty_pressure_watermark = 0.95; },
         "keyvault.dirty.pressure_watermark must be <= dirty.reject_watermark"},
        {"equal watermarks", [](KeyVaultArgs& a) { a.dirty_flush_watermark = a.dirty_pressure_watermark = a.dirty_reject_watermark = 1.0; },
         "ok"},
        {"compaction parallelism", [](KeyVaultArgs& a) { a.compaction_parallelism = 0; },
         "keyvault.compaction.parallelism must be > 0"},
        {"compaction buckets", [](KeyVaultArgs& a) { a.compaction_max_buckets_per_tick = 0; },
         "keyvault.compaction.max_buckets_per_tick must be > 0"},
        {"segments", [](KeyVaultArgs& a) { a.compaction_max_active_segments = 0; },
         "keyvault.compaction.max_active_segments must be > 0"},
        {"rows", [](KeyVaultArgs& a) { a.compaction_max_active_rows = 0; }, "keyvault.compaction.max_active_rows must be > 0"},
        {"bytes", [](KeyVaultArgs& a) { a.compaction_max_active_bytes = 0; },
         "keyvault.compaction.max_active_bytes must be > 0"},
        {"age", [](KeyVaultArgs& a) { a.compaction_max_active_age_secs = 0; },
         "keyvault.compaction.max_active_age_secs must be > 0"},
        {"vacuum interval", [](KeyVaultArgs& a) { a.vacuum_interval_secs = 0; }, "keyvault.vacuum.interval_secs must be > 0"},
        {"vacuum parallelism", [](KeyVaultArgs& a) { a.vacuum_parallelism = 0; }, "keyvault.vacuum.parallelism must be > 0"},
        {"vacuum buckets", [](KeyVaultArgs& a) { a.vacuum_max_buckets_per_tick = 0; },
         "keyvault.vacuum.max_buckets_per_tick must be > 0"},
        {"orphans", [](KeyVaultArgs& a) { a.vacuum_orphan_retention_secs = 0; },
         "keyvault.vacuum.orphan_retention_secs must be > 0"},
        {"retention and manifests may be 0", [](KeyVaultArgs& a) { a.vacuum_retention_secs = 0, a.vacuum_keep_manifests = 0; },
         "ok"},
        {"patches without uri", [](KeyVaultArgs& a) { a.patches.enabled = true, a.masks.poll_secs = 0; },
         "keyvault.patches.uri is required when keyvault.patches.enabled = true"},
        {"patches poll even when off", [](KeyVaultArgs& a) { a.patches.poll_secs = 0; },
         "keyvault.patches.poll_secs must be > 0"},
        {"masks with a blank uri", [](KeyVaultArgs& a) { a.masks.enabled = true, a.masks.uri = "   "; },
         "keyvault.masks.uri is required when keyvault.masks.enabled = true"},
        {"masks poll", [](KeyVaultArgs& a) { a.masks.poll_secs = 0; }, "keyvault.masks.poll_secs must be > 0"},
        {"enabled overlay with a uri", [](KeyVaultArgs& a) { a.masks.enabled = true, a.masks.uri = "./m"; }, "ok"},
    };
    for (const auto& c : cases) {
        auto a = valid_args();
        c.mutate(a);
        EXPECT_EQ(validate(a), c.message) << c.name;
    }
}

}  // namespace
}  // namespace korvane::keyvault
