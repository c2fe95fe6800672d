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
    KV_FIELD(KeyVaultDirtyConfig, max_entries, as_usize),
    KV_FIELD(KeyVaultDirtyConfig, max_bytes),
    KV_FIELD(KeyVaultDirtyConfig, max_buckets, as_usize),
    KV_FIELD(KeyVaultDirtyConfig, max_entries_per_bucket, as_usize),
    KV_FIELD(KeyVaultDirtyConfig, max_bytes_per_bucket),
    KV_FIELD(KeyVaultDirtyConfig, flush_watermark),
    KV_FIELD(KeyVaultDirtyConfig, pressure_watermark),
    KV_FIELD(KeyVaultDirtyConfig, reject_watermark),
    KV_FIELD(KeyVaultDirtyConfig, reject_flush_attempt))

struct KeyVaultKeyConfig {
    std::optional<std::string> column;
    std::optional<std::string> hash;
    std::optional<std::string> normalization;
};
KORVANE_RECORD(KeyVaultKeyConfig, "KeyVaultKeyConfig", skip_unknown,
    KV_FIELD(KeyVaultKeyConfig, column),
    KV_FIELD(KeyVaultKeyConfig, hash),
    KV_FIELD(KeyVaultKeyConfig, normalization))

struct KeyVaultCacheConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> ttl_secs;
    std::optional<std::uint64_t> max_capacity;
    std::optional<std::uint64_t> max_bytes;
};
KORVANE_RECORD(KeyVaultCacheConfig, "KeyVaultCacheConfig", skip_unknown,
    KV_FIELD(KeyVaultCacheConfig, enabled),
    KV_FIELD(KeyVaultCacheConfig, ttl_secs),
    KV_FIELD(KeyVaultCacheConfig, max_capacity, as_usize),
    KV_FIELD(KeyVaultCacheConfig, max_bytes))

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
    KV_FIELD(KeyVaultFlushConfig, enabled),
    KV_FIELD(KeyVaultFlushConfig, interval_secs),
    KV_FIELD(KeyVaultFlushConfig, global_rows, as_usize),
    KV_FIELD(KeyVaultFlushConfig, global_bytes),
    KV_FIELD(KeyVaultFlushConfig, max_age_secs),
    KV_FIELD(KeyVaultFlushConfig, parallelism, as_usize),
    KV_FIELD(KeyVaultFlushConfig, max_buckets_per_tick, as_usize),
    KV_FIELD(KeyVaultFlushConfig, min_bucket_rows, as_usize),
    KV_FIELD(KeyVaultFlushConfig, min_bucket_bytes),
    KV_FIELD(KeyVaultFlushConfig, sparse_max_age_secs))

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
    KV_FIELD(KeyVaultCompactionConfig, enabled),
    KV_FIELD(KeyVaultCompactionConfig, interval_secs),
    KV_FIELD(KeyVaultCompactionConfig, parallelism, as_usize),
    KV_FIELD(KeyVaultCompactionConfig, max_buckets_per_tick, as_usize),
    KV_FIELD(KeyVaultCompactionConfig, max_active_segments, as_usize),
    KV_FIELD(KeyVaultCompactionConfig, max_active_rows),
    KV_FIELD(KeyVaultCompactionConfig, max_active_bytes),
    KV_FIELD(KeyVaultCompactionConfig, max_active_age_secs))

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
    KV_FIELD(KeyVaultVacuumConfig, enabled),
    KV_FIELD(KeyVaultVacuumConfig, interval_secs),
    KV_FIELD(KeyVaultVacuumConfig, retention_secs),
    KV_FIELD(KeyVaultVacuumConfig, parallelism, as_usize),
    KV_FIELD(KeyVaultVacuumConfig, max_buckets_per_tick, as_usize),
    KV_FIELD(KeyVaultVacuumConfig, orphan_retention_secs),
    KV_FIELD(KeyVaultVacuumConfig, keep_manifests, as_usize))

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
    KV_FIELD(KeyVaultOverlayConfig, enabled),
    KV_FIELD(KeyVaultOverlayConfig, uri),
    KV_FIELD(KeyVaultOverlayConfig, key_column),
    KV_FIELD(KeyVaultOverlayConfig, poll_secs),
    KV_FIELD(KeyVaultOverlayConfig, file_glob),
    KV_FIELD(KeyVaultOverlayConfig, aws_region),
    KV_FIELD(KeyVaultOverlayConfig, aws_profile),
    KV_FIELD(KeyVaultOverlayConfig, gcp_service_account))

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
    KV_FIELD(KeyVaultConfig, bind),
    KV_FIELD(KeyVaultConfig, data_root),
    KV_FIELD(KeyVaultConfig, bucket_count),
    KV_FIELD(KeyVaultConfig, bucket_dir_template),
    KV_FIELD(KeyVaultConfig, bucket_file_glob),
    KV_FIELD(KeyVaultConfig, writer_lock_unsafe_override),
    KV_FIELD(KeyVaultConfig, recovery_stale_tmp_secs),
    KV_FIELD(KeyVaultConfig, dirty, defaulted),
    KV_FIELD(KeyVaultConfig, key, defaulted),
    KV_FIELD(KeyVaultConfig, cache, defaulted),
    KV_FIELD(KeyVaultConfig, flush, defaulted),
    KV_FIELD(KeyVaultConfig, compaction, defaulted),
    KV_FIELD(KeyVaultConfig, vacuum, defaulted),
    KV_FIELD(KeyVaultConfig, patches, defaulted),
    KV_FIELD(KeyVaultConfig, masks, defaulted),
    KV_FIELD(KeyVaultConfig, svc_token))

// Lays the section under the parsed options; an option still at its default yields to a key the
// file sets (each field by its own rule). Cannot fail.
keyvault::KeyVaultArgs apply_keyvault_config(keyvault::KeyVaultArgs args, const KeyVaultConfig& section);

// The checks the keyvault runs before it opens its store; the first failing rule gives the message.
Status validate_keyvault_config(const keyvault::KeyVaultArgs& args);

}  // namespace korvane::keyvault

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::keyvault::KeyVaultConfig> = "keyvault";
