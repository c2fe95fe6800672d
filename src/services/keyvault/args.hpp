// Parsed options of the `keyvault` command, their built-in defaults, and the settings that only
// the `[keyvault]` section gives (overlays, service token). Data only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::keyvault {

namespace keyvault_defaults {
inline constexpr std::string_view bind = "0.0.0.0:8083";
inline constexpr std::string_view data_root = "./data/keyvault/store";
inline constexpr std::uint32_t bucket_count = 1;
inline constexpr std::string_view bucket_dir_template = "bucket={bucket:04}";
inline constexpr std::string_view bucket_file_glob = "*.parquet";
inline constexpr bool writer_lock_unsafe_override = false;
inline constexpr std::uint64_t recovery_stale_tmp_secs = 300;
inline constexpr std::string_view key_column = "";
inline constexpr std::string_view key_hash = "xxh3";
inline constexpr std::string_view key_normalization = "trim";
inline constexpr bool cache_enabled = false;
inline constexpr std::uint64_t cache_ttl_secs = 300;
inline constexpr std::uint64_t cache_max_capacity = 100000;
inline constexpr std::uint64_t cache_max_bytes = 0;

inline constexpr bool flush_enabled = true;
inline constexpr std::uint64_t flush_interval_secs = 5;
inline constexpr std::uint64_t flush_global_rows = 1000000;
inline constexpr std::uint64_t flush_global_bytes = 1073741824;
inline constexpr std::uint64_t flush_max_age_secs = 60;
inline constexpr std::uint64_t flush_parallelism = 32;
inline constexpr std::uint64_t flush_max_buckets_per_tick = 10000;
inline constexpr std::uint64_t flush_min_bucket_rows = 16;
inline constexpr std::uint64_t flush_min_bucket_bytes = 1048576;
inline constexpr std::uint64_t flush_sparse_max_age_secs = 60;
inline constexpr std::uint64_t max_dirty_entries = 1000000;
inline constexpr std::uint64_t max_dirty_bytes = 1073741824;
inline constexpr std::uint64_t max_dirty_buckets = 100000;
inline constexpr std::uint64_t max_dirty_entries_per_bucket = 100000;
inline constexpr std::uint64_t max_dirty_bytes_per_bucket = 268435456;
inline constexpr double dirty_flush_watermark = 0.6;
inline constexpr double dirty_pressure_watermark = 0.8;
inline constexpr double dirty_reject_watermark = 0.9;
inline constexpr bool dirty_reject_flush_attempt = true;
inline constexpr bool compaction_enabled = true;
inline constexpr std::uint64_t compaction_interval_secs = 30;
inline constexpr std::uint64_t compaction_parallelism = 2;
inline constexpr std::uint64_t compaction_max_buckets_per_tick = 128;
inline constexpr std::uint64_t compaction_max_active_segments = 16;
inline constexpr std::uint64_t compaction_max_active_rows = 150000;
inline constexpr std::uint64_t compaction_max_active_bytes = 268435456;
inline constexpr std::uint64_t compaction_max_active_age_secs = 3600;
inline constexpr bool vacuum_enabled = true;
inline constexpr std::uint64_t vacuum_interval_secs = 60;
inline constexpr std::uint64_t vacuum_retention_secs = 300;
inline constexpr std::uint64_t vacuum_parallelism = 2;
inline constexpr std::uint64_t vacuum_max_buckets_per_tick = 512;
inline constexpr std::uint64_t vacuum_orphan_retention_secs = 3600;
inline constexpr std::uint64_t vacuum_keep_manifests = 3;

// Overlays have no options: these are the values an overlay takes when the file leaves a key out.
inline constexpr std::uint64_t overlay_poll_secs = 60;
inline constexpr std::string_view overlay_file_glob = "*.parquet";
}  // namespace keyvault_defaults

// One overlay source (patches or masks) as the service uses it; off unless the file turns it on.
struct KeyVaultOverlaySettings {
    bool enabled = false;
    std::optional<std::string> uri;
    std::optional<std::string> key_column;
    std::uint64_t poll_secs = keyvault_defaults::overlay_poll_secs;
    std::string file_glob{keyvault_defaults::overlay_file_glob};
    std::optional<std::string> aws_region;
    std::optional<std::string> aws_profile;
    std::optional<std::string> gcp_service_account;

    friend bool operator==(const KeyVaultOverlaySettings&, const KeyVaultOverlaySettings&) = default;
};

struct KeyVaultArgs {
    std::string bind{keyvault_defaults::bind};
    std::filesystem::path data_root{keyvault_defaults::data_root};
    std::uint32_t bucket_count = keyvault_defaults::bucket_count;
    std::string bucket_dir_template{keyvault_defaults::bucket_dir_template};
    std::string bucket_file_glob{keyvault_defaults::bucket_file_glob};
    bool writer_lock_unsafe_override = keyvault_defaults::writer_lock_unsafe_override;
    std::uint64_t recovery_stale_tmp_secs = keyvault_defaults::recovery_stale_tmp_secs;
    std::string key_column{keyvault_defaults::key_column};
    std::string key_hash{keyvault_defaults::key_hash};
    std::string key_normalization{keyvault_defaults::key_normalization};
    bool cache_enabled = keyvault_defaults::cache_enabled;
    std::uint64_t cache_ttl_secs = keyvault_defaults::cache_ttl_secs;
    std::uint64_t cache_max_capacity = keyvault_defaults::cache_max_capacity;
    std::uint64_t cache_max_bytes = keyvault_defaults::cache_max_bytes;

    bool flush_enabled = keyvault_defaults::flush_enabled;
    std::uint64_t flush_interval_secs = keyvault_defaults::flush_interval_secs;
    std::uint64_t flush_global_rows = keyvault_defaults::flush_global_rows;
    std::uint64_t flush_global_bytes = keyvault_defaults::flush_global_bytes;
    std::uint64_t flush_max_age_secs = keyvault_defaults::flush_max_age_secs;
    std::uint64_t flush_parallelism = keyvault_defaults::flush_parallelism;
    std::uint64_t flush_max_buckets_per_tick = keyvault_defaults::flush_max_buckets_per_tick;
    std::uint64_t flush_min_bucket_rows = keyvault_defaults::flush_min_bucket_rows;
    std::uint64_t flush_min_bucket_bytes = keyvault_defaults::flush_min_bucket_bytes;
    std::uint64_t flush_sparse_max_age_secs = keyvault_defaults::flush_sparse_max_age_secs;
    std::uint64_t max_dirty_entries = keyvault_defaults::max_dirty_entries;
    std::uint64_t max_dirty_bytes = keyvault_defaults::max_dirty_bytes;
    std::uint64_t max_dirty_buckets = keyvault_defaults::max_dirty_buckets;
    std::uint64_t max_dirty_entries_per_bucket = keyvault_defaults::max_dirty_entries_per_bucket;
    std::uint64_t max_dirty_bytes_per_bucket = keyvault_defaults::max_dirty_bytes_per_bucket;
    double dirty_flush_watermark = keyvault_defaults::dirty_flush_watermark;
    double dirty_pressure_watermark = keyvault_defaults::dirty_pressure_watermark;
    double dirty_reject_watermark = keyvault_defaults::dirty_reject_watermark;
    bool dirty_reject_flush_attempt = keyvault_defaults::dirty_reject_flush_attempt;
    bool compaction_enabled = keyvault_defaults::compaction_enabled;
    std::uint64_t compaction_interval_secs = keyvault_defaults::compaction_interval_secs;
    std::uint64_t compaction_parallelism = keyvault_defaults::compaction_parallelism;
    std::uint64_t compaction_max_buckets_per_tick = keyvault_defaults::compaction_max_buckets_per_tick;
    std::uint64_t compaction_max_active_segments = keyvault_defaults::compaction_max_active_segments;
    std::uint64_t compaction_max_active_rows = keyvault_defaults::compaction_max_active_rows;
    std::uint64_t compaction_max_active_bytes = keyvault_defaults::compaction_max_active_bytes;
    std::uint64_t compaction_max_active_age_secs = keyvault_defaults::compaction_max_active_age_secs;
    bool vacuum_enabled = keyvault_defaults::vacuum_enabled;
    std::uint64_t vacuum_interval_secs = keyvault_defaults::vacuum_interval_secs;
    std::uint64_t vacuum_retention_secs = keyvault_defaults::vacuum_retention_secs;
    std::uint64_t vacuum_parallelism = keyvault_defaults::vacuum_parallelism;
    std::uint64_t vacuum_max_buckets_per_tick = keyvault_defaults::vacuum_max_buckets_per_tick;
    std::uint64_t vacuum_orphan_retention_secs = keyvault_defaults::vacuum_orphan_retention_secs;
    std::uint64_t vacuum_keep_manifests = keyvault_defaults::vacuum_keep_manifests;

    // No option sets these; layering fills them from the `[keyvault]` section.
    KeyVaultOverlaySettings patches;
    KeyVaultOverlaySettings masks;
    std::optional<std::string> svc_token;
};

}  // namespace korvane::keyvault
