// Parsed options of the `keyvault` command with their built-in defaults as member initialisers, and
// the settings that only the `[keyvault]` section gives (overlays, service token). Data only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::keyvault {

// One overlay source (patches or masks) as the service uses it; off unless the file turns it on.
struct KeyVaultOverlaySettings {
    bool enabled = false;
    std::optional<std::string> uri;
    std::optional<std::string> key_column;
    std::uint64_t poll_secs = 60;
    std::string file_glob{"*.parquet"};
    std::optional<std::string> aws_region;
    std::optional<std::string> aws_profile;
    std::optional<std::string> gcp_service_account;

    friend bool operator==(const KeyVaultOverlaySettings&, const KeyVaultOverlaySettings&) = default;
};

struct KeyVaultArgs {
    std::string bind{"0.0.0.0:8083"};
    std::filesystem::path data_root{"./data/keyvault/store"};
    std::uint32_t bucket_count = 1;
    std::string bucket_dir_template{"bucket={bucket:04}"};
    std::string bucket_file_glob{"*.parquet"};
    bool writer_lock_unsafe_override = false;
    std::uint64_t recovery_stale_tmp_secs = 300;
    std::string key_column;
    std::string key_hash{"xxh3"};
    std::string key_normalization{"trim"};
    bool cache_enabled = false;
    std::uint64_t cache_ttl_secs = 300;
    std::uint64_t cache_max_capacity = 100000;
    std::uint64_t cache_max_bytes = 0;

    bool flush_enabled = true;
    std::uint64_t flush_interval_secs = 5;
    std::uint64_t flush_global_rows = 1000000;
    std::uint64_t flush_global_bytes = 1073741824;
    std::uint64_t flush_max_age_secs = 60;
    std::uint64_t flush_parallelism = 32;
    std::uint64_t flush_max_buckets_per_tick = 10000;
    std::uint64_t flush_min_bucket_rows = 16;
    std::uint64_t flush_min_bucket_bytes = 1048576;
    std::uint64_t flush_sparse_max_age_secs = 60;
    std::uint64_t max_dirty_entries = 1000000;
    std::uint64_t max_dirty_bytes = 1073741824;
    std::uint64_t max_dirty_buckets = 100000;
    std::uint64_t max_dirty_entries_per_bucket = 100000;
    std::uint64_t max_dirty_bytes_per_bucket = 268435456;
    double dirty_flush_watermark = 0.6;
    double dirty_pressure_watermark = 0.8;
    double dirty_reject_watermark = 0.9;
    bool dirty_reject_flush_attempt = true;
    bool compaction_enabled = true;
    std::uint64_t compaction_interval_secs = 30;
    std::uint64_t compaction_parallelism = 2;
    std::uint64_t compaction_max_buckets_per_tick = 128;
    std::uint64_t compaction_max_active_segments = 16;
    std::uint64_t compaction_max_active_rows = 150000;
    std::uint64_t compaction_max_active_bytes = 268435456;
    std::uint64_t compaction_max_active_age_secs = 3600;
    bool vacuum_enabled = true;
    std::uint64_t vacuum_interval_secs = 60;
    std::uint64_t vacuum_retention_secs = 300;
    std::uint64_t vacuum_parallelism = 2;
    std::uint64_t vacuum_max_buckets_per_tick = 512;
    std::uint64_t vacuum_orphan_retention_secs = 3600;
    std::uint64_t vacuum_keep_manifests = 3;

    // No option sets these; layering fills them from the `[keyvault]` section.
    KeyVaultOverlaySettings patches;
    KeyVaultOverlaySettings masks;
    std::optional<std::string> svc_token;
};

}  // namespace korvane::keyvault
