// The `[keyvault]` section as read from the file, and the effective settings of the `keyvault`
// command: its options with the section layered under them, and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/keyvault/args.hpp"
#include "platform/base/error.hpp"
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::keyvault {

// Every field optional: the records only say which keys the file set. Unknown keys are skipped.

struct KeyVaultDirtyConfig {
    std::optional<std::uint64_t> max_entries;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_buckets;
    std::optional<std::uint64_t> max_entries_per_bucket;
    std::optional<std::uint64_t> max_bytes_per_bucket;
    std::optional<double> flush_watermark;
    std::optional<double> pressure_watermark;
    std::optional<double> reject_watermark;
    std::optional<bool> reject_flush_attempt;
};
KORVANE_RECORD(KeyVaultDirtyConfig, "KeyVaultDirtyConfig", skip_unknown,
    field("max_entries", &KeyVaultDirtyConfig::max_entries, as_usize),
    field("max_bytes", &KeyVaultDirtyConfig::max_bytes),
    field("max_buckets", &KeyVaultDirtyConfig::max_buckets, as_usize),
    field("max_entries_per_bucket", &KeyVaultDirtyConfig::max_entries_per_bucket, as_usize),
    field("max_bytes_per_bucket", &KeyVaultDirtyConfig::max_bytes_per_bucket),
    field("flush_watermark", &KeyVaultDirtyConfig::flush_watermark),
    field("pressure_watermark", &KeyVaultDirtyConfig::pressure_watermark),
    field("reject_watermark", &KeyVaultDirtyConfig::reject_watermark),
    field("reject_flush_attempt", &KeyVaultDirtyConfig::reject_flush_attempt))

struct KeyVaultKeyConfig {
    std::optional<std::string> column;
    std::optional<std::string> hash;
    std::optional<std::string> normalization;
};
KORVANE_RECORD(KeyVaultKeyConfig, "KeyVaultKeyConfig", skip_unknown,
    field("column", &KeyVaultKeyConfig::column),
    field("hash", &KeyVaultKeyConfig::hash),
    field("normalization", &KeyVaultKeyConfig::normalization))

struct KeyVaultCacheConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::uint64_t> max_capacity;
    std::optional<std::uint64_t> max_bytes;
};
KORVANE_RECORD(KeyVaultCacheConfig, "KeyVaultCacheConfig", skip_unknown,
    field("enabled", &KeyVaultCacheConfig::enabled),
    field("ttl_secs", &KeyVaultCacheConfig::ttl_secs),
    field("max_capacity", &KeyVaultCacheConfig::max_capacity, as_usize),
    field("max_bytes", &KeyVaultCacheConfig::max_bytes))

struct KeyVaultFlushConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> interval_secs;
    std::optional<std::uint64_t> global_rows;
    std::optional<std::uint64_t> global_bytes;
    std::optional<std::uint64_t> max_age_secs;
    std::optional<std::uint64_t> parallelism;
    std::optional<std::uint64_t> max_buckets_per_tick;
    std::optional<std::uint64_t> min_bucket_rows;
    std::optional<std::uint64_t> min_bucket_bytes;
    std::optional<std::uint64_t> sparse_max_age_secs;
};
KORVANE_RECORD(KeyVaultFlushConfig, "KeyVaultFlushConfig", skip_unknown,
    field("enabled", &KeyVaultFlushConfig::enabled),
    field("interval_secs", &KeyVaultFlushConfig::interval_secs),
    field("global_rows", &KeyVaultFlushConfig::global_rows, as_usize),
    field("global_bytes", &KeyVaultFlushConfig::global_bytes),
    field("max_age_secs", &KeyVaultFlushConfig::max_age_secs),
    field("parallelism", &KeyVaultFlushConfig::parallelism, as_usize),
    field("max_buckets_per_tick", &KeyVaultFlushConfig::max_buckets_per_tick, as_usize),
    field("min_bucket_rows", &KeyVaultFlushConfig::min_bucket_rows, as_usize),
    field("min_bucket_bytes", &KeyVaultFlushConfig::min_bucket_bytes),
    field("sparse_max_age_secs", &KeyVaultFlushConfig::sparse_max_age_secs))

struct KeyVaultCompactionConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> interval_secs;
    std::optional<std::uint64_t> parallelism;
    std::optional<std::uint64_t> max_buckets_per_tick;
    std::optional<std::uint64_t> max_active_segments;
    std::optional<std::uint64_t> max_active_rows;
    std::optional<std::uint64_t> max_active_bytes;
    std::optional<std::uint64_t> max_active_age_secs;
};
KORVANE_RECORD(KeyVaultCompactionConfig, "KeyVaultCompactionConfig", skip_unknown,
    field("enabled", &KeyVaultCompactionConfig::enabled),
    field("interval_secs", &KeyVaultCompactionConfig::interval_secs),
    field("parallelism", &KeyVaultCompactionConfig::parallelism, as_usize),
    field("max_buckets_per_tick", &KeyVaultCompactionConfig::max_buckets_per_tick, as_usize),
    field("max_active_segments", &KeyVaultCompactionConfig::max_active_segments, as_usize),
    field("max_active_rows", &KeyVaultCompactionConfig::max_active_rows),
    field("max_active_bytes", &KeyVaultCompactionConfig::max_active_bytes),
    field("max_active_age_secs", &KeyVaultCompactionConfig::max_active_age_secs))

struct KeyVaultVacuumConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> interval_secs;
    std::optional<std::uint64_t> retention_secs;
    std::optional<std::uint64_t> parallelism;
    std::optional<std::uint64_t> max_buckets_per_tick;
    std::optional<std::uint64_t> orphan_retention_secs;
    std::optional<std::uint64_t> keep_manifests;
};
KORVANE_RECORD(KeyVaultVacuumConfig, "KeyVaultVacuumConfig", skip_unknown,
    field("enabled", &KeyVaultVacuumConfig::enabled),
    field("interval_secs", &KeyVaultVacuumConfig::interval_secs),
    field("retention_secs", &KeyVaultVacuumConfig::retention_secs),
    field("parallelism", &KeyVaultVacuumConfig::parallelism, as_usize),
    field("max_buckets_per_tick", &KeyVaultVacuumConfig::max_buckets_per_tick, as_usize),
    field("orphan_retention_secs", &KeyVaultVacuumConfig::orphan_retention_secs),
    field("keep_manifests", &KeyVaultVacuumConfig::keep_manifests, as_usize))

struct KeyVaultOverlayConfig {
    std::optional<bool> enabled;
    std::optional<std::string> uri;
    std::optional<std::string> key_column;
    std::optional<std::uint64_t> poll_secs;
    std::optional<std::string> file_glob;
    std::optional<std::string> aws_region;
    std::optional<std::string> aws_profile;
    std::optional<std::string> gcp_service_account;
};
KORVANE_RECORD(KeyVaultOverlayConfig, "KeyVaultOverlayConfig", skip_unknown,
    field("enabled", &KeyVaultOverlayConfig::enabled),
    field("uri", &KeyVaultOverlayConfig::uri),
    field("key_column", &KeyVaultOverlayConfig::key_column),
    field("poll_secs", &KeyVaultOverlayConfig::poll_secs),
    field("file_glob", &KeyVaultOverlayConfig::file_glob),
    field("aws_region", &KeyVaultOverlayConfig::aws_region),
    field("aws_profile", &KeyVaultOverlayConfig::aws_profile),
    field("gcp_service_account", &KeyVaultOverlayConfig::gcp_service_account))

struct KeyVaultConfig {
    std::optional<std::string> bind;
    std::optional<std::string> data_root;
    std::optional<std::uint32_t> bucket_count;
    std::optional<std::string> bucket_dir_template;
    std::optional<std::string> bucket_file_glob;
    std::optional<bool> writer_lock_unsafe_override;
    std::optional<std::uint64_t> recovery_stale_tmp_secs;
    KeyVaultDirtyConfig dirty;
    KeyVaultKeyConfig key;
    KeyVaultCacheConfig cache;
    KeyVaultFlushConfig flush;
    KeyVaultCompactionConfig compaction;
    KeyVaultVacuumConfig vacuum;
    KeyVaultOverlayConfig patches;
    KeyVaultOverlayConfig masks;
    std::optional<std::string> svc_token;
};
KORVANE_RECORD(KeyVaultConfig, "KeyVaultConfig", skip_unknown,
    field("bind", &KeyVaultConfig::bind),
    field("data_root", &KeyVaultConfig::data_root),
    field("bucket_count", &KeyVaultConfig::bucket_count),
    field("bucket_dir_template", &KeyVaultConfig::bucket_dir_template),
    field("bucket_file_glob", &KeyVaultConfig::bucket_file_glob),
    field("writer_lock_unsafe_override", &KeyVaultConfig::writer_lock_unsafe_override),
    field("recovery_stale_tmp_secs", &KeyVaultConfig::recovery_stale_tmp_secs),
    field("dirty", &KeyVaultConfig::dirty, defaulted),
    field("key", &KeyVaultConfig::key, defaulted),
    field("cache", &KeyVaultConfig::cache, defaulted),
    field("flush", &KeyVaultConfig::flush, defaulted),
    field("compaction", &KeyVaultConfig::compaction, defaulted),
    field("vacuum", &KeyVaultConfig::vacuum, defaulted),
    field("patches", &KeyVaultConfig::patches, defaulted),
    field("masks", &KeyVaultConfig::masks, defaulted),
    field("svc_token", &KeyVaultConfig::svc_token))

// Lays the section under the parsed options; an option still at its default yields to a key the
// file sets (each field by its own rule). Cannot fail.
keyvault::KeyVaultArgs apply_keyvault_config(keyvault::KeyVaultArgs args, const KeyVaultConfig& section);

// The checks the keyvault runs before it opens its store; the first failing rule gives the message.
Status validate_keyvault_config(const keyvault::KeyVaultArgs& args);

}  // namespace korvane::keyvault

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::keyvault::KeyVaultConfig> = "keyvault";
