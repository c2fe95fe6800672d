// The records of the keyvault's HTTP interface: query parameters, request and answer bodies. The
// handlers read and write them, and the API document is generated from the same declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/record.hpp"
#include "platform/service/version.hpp"
#include "services/keyvault/service/overlay.hpp"
#include "services/keyvault/args.hpp"
#include "services/keyvault/store/state.hpp"

namespace korvane::keyvault {

inline constexpr std::string_view kLookupKeyText =
    "Logical key to look up. The configured key normalization is applied before hashing.";
inline constexpr std::string_view kForceBucketText = "Optionally force a bucket index for debugging.";

// ---- Query parameters

struct LookupQuery {
    std::string key;
    std::optional<std::uint32_t> force_bucket;
};
KORVANE_RECORD(LookupQuery, "LookupQuery", skip_unknown, KV_FIELD(LookupQuery, key, describe(kLookupKeyText)),
               KV_FIELD(LookupQuery, force_bucket, describe(kForceBucketText)))

struct DebugBucketQuery {
    std::string key;
};
KORVANE_RECORD(DebugBucketQuery, "DebugBucketQuery", skip_unknown,
               KV_FIELD(DebugBucketQuery, key, describe("Logical key to inspect.")))

struct CompactQuery {
    std::optional<std::uint32_t> bucket;
    std::optional<std::string> key;
};
KORVANE_RECORD(CompactQuery, "CompactQuery", skip_unknown,
               KV_FIELD(CompactQuery, bucket, describe("Optionally compact a known bucket without scanning all buckets.")),
               KV_FIELD(CompactQuery, key, describe("Optionally compute a bucket from this key and compact that bucket.")))

struct VacuumQuery {
    std::optional<std::uint32_t> bucket;
    std::optional<std::string> key;
    std::optional<std::uint64_t> retention_secs;
};
KORVANE_RECORD(VacuumQuery, "VacuumQuery", skip_unknown,
               KV_FIELD(VacuumQuery, bucket, describe("Optionally vacuum a known bucket without scanning all buckets.")),
               KV_FIELD(VacuumQuery, key, describe("Optionally compute a bucket from this key and vacuum that bucket.")),
               KV_FIELD(VacuumQuery, retention_secs, describe("Optional retention override for this manual vacuum request.")))

struct PatchSampleQuery {
    std::optional<std::uint64_t> n;
};
KORVANE_RECORD(PatchSampleQuery, "PatchSampleQuery", skip_unknown,
               KV_FIELD(PatchSampleQuery, n, as_usize, describe("Number of patch records to return (default 10, max 100).")))

struct StatsQuery {
    std::optional<std::uint64_t> scheduler_limit;
};
KORVANE_RECORD(StatsQuery, "StatsQuery", skip_unknown,
               KV_FIELD(StatsQuery, scheduler_limit, as_usize,
                        describe("Number of scheduler bucket records to return (default 10, max 100).")))

// ---- Lookups

enum class LookupSource : std::uint8_t { store, patch, write_buffer, cache };
KORVANE_ENUM(LookupSource, "LookupSource", "store", "patch", "write_buffer", "cache")

struct LookupHit {
    std::string key;
    std::string normalized_key;
    std::uint32_t bucket = 0;
    LookupSource source = LookupSource::store;
    Json row;
};
KORVANE_RECORD(LookupHit, "LookupHit", skip_unknown, KV_FIELD(LookupHit, key), KV_FIELD(LookupHit, normalized_key),
               KV_FIELD(LookupHit, bucket), KV_FIELD(LookupHit, source), KV_FIELD(LookupHit, row, schema_type("object")))

struct BatchLookupRequest {
    std::vector<std::string> keys;
};
KORVANE_RECORD(BatchLookupRequest, "BatchLookupRequest", skip_unknown,
               KV_FIELD(BatchLookupRequest, keys, describe("Keys to look up.")))

struct KvItem {
    std::string key;
    bool found = false;
    bool masked = false;
    std::optional<LookupHit> hit;
    std::optional<std::string> error;
};
KORVANE_RECORD(KvItem, "BatchLookupItem", skip_unknown, KV_FIELD(KvItem, key), KV_FIELD(KvItem, found),
               KV_FIELD(KvItem, masked), KV_FIELD(KvItem, hit, skip_if_absent), KV_FIELD(KvItem, error, skip_if_absent))

struct BatchLookupResponse {
    std::vector<KvItem> results;
};
KORVANE_RECORD(BatchLookupResponse, "BatchLookupResponse", skip_unknown, KV_FIELD(BatchLookupResponse, results))

struct DebugLookupFile {
    std::string path;
    bool exists = false;
    bool matched = false;
    double fetch_ms = 0;
};
KORVANE_RECORD(DebugLookupFile, "DebugLookupFile", skip_unknown, KV_FIELD(DebugLookupFile, path),
               KV_FIELD(DebugLookupFile, exists), KV_FIELD(DebugLookupFile, matched), KV_FIELD(DebugLookupFile, fetch_ms))

struct DebugLookupResponse {
    std::string key;
    std::string normalized_key;
    std::uint32_t bucket = 0;
    std::string bucket_dir;
    bool found = false;
    bool masked = false;
    double elapsed_ms = 0;
    std::optional<double> store_fetch_ms;
    std::optional<LookupSource> source;
    std::optional<std::string> manifest;
    std::vector<DebugLookupFile> checked_files;
    std::optional<std::string> matched_file;
    std::optional<Json> row;
};
KORVANE_RECORD(DebugLookupResponse, "DebugLookupResponse", skip_unknown, KV_FIELD(DebugLookupResponse, key),
               KV_FIELD(DebugLookupResponse, normalized_key), KV_FIELD(DebugLookupResponse, bucket),
               KV_FIELD(DebugLookupResponse, bucket_dir), KV_FIELD(DebugLookupResponse, found),
               KV_FIELD(DebugLookupResponse, masked), KV_FIELD(DebugLookupResponse, elapsed_ms),
               KV_FIELD(DebugLookupResponse, store_fetch_ms, skip_if_absent),
               KV_FIELD(DebugLookupResponse, source, skip_if_absent), KV_FIELD(DebugLookupResponse, manifest, skip_if_absent),
               KV_FIELD(DebugLookupResponse, checked_files), KV_FIELD(DebugLookupResponse, matched_file, skip_if_absent),
               KV_FIELD(DebugLookupResponse, row, skip_if_absent, schema_type("object")))

struct DebugBucketResponse {
    std::string key, normalized_key;
    std::uint32_t bucket_count = 0, bucket = 0;
    std::string bucket_dir, hash;
};
KORVANE_RECORD(DebugBucketResponse, "DebugBucketResponse", skip_unknown, KV_FIELD(DebugBucketResponse, key),
               KV_FIELD(DebugBucketResponse, normalized_key), KV_FIELD(DebugBucketResponse, bucket_count),
               KV_FIELD(DebugBucketResponse, bucket), KV_FIELD(DebugBucketResponse, bucket_dir),
               KV_FIELD(DebugBucketResponse, hash))

// ---- Reports (the store's own, written as they are)

KORVANE_RECORD(IngestReport, "IngestReport", skip_unknown, KV_FIELD(IngestReport, accepted, as_usize),
               KV_FIELD(IngestReport, rejected, as_usize),
               KV_FIELD(IngestReport, quarantined, as_usize, defaulted,
                        describe("Always 0 for keyvault — present for API parity with the ledger\n"
                                 "`{accepted, rejected, quarantined}` shape. KeyVault has no\n"
                                 "quarantine concept: a row that fails normalization is rejected\n"
                                 "outright, never sidelined.")))
KORVANE_RECORD(FlushReport, "FlushReport", skip_unknown, KV_FIELD(FlushReport, flushed_rows),
               KV_FIELD(FlushReport, flushed_files))
KORVANE_RECORD(CompactionReport, "CompactionReport", skip_unknown, KV_FIELD(CompactionReport, checked_buckets),
               KV_FIELD(CompactionReport, compacted_buckets), KV_FIELD(CompactionReport, compacted_rows),
               KV_FIELD(CompactionReport, compacted_files), KV_FIELD(CompactionReport, replaced_files),
               KV_FIELD(CompactionReport, skipped_buckets), KV_FIELD(CompactionReport, segment_trigger_buckets),
               KV_FIELD(CompactionReport, row_trigger_buckets), KV_FIELD(CompactionReport, byte_trigger_buckets),
               KV_FIELD(CompactionReport, age_trigger_buckets))
KORVANE_RECORD(VacuumReport, "VacuumReport", skip_unknown, KV_FIELD(VacuumReport, checked_buckets),
               KV_FIELD(VacuumReport, vacuumed_buckets), KV_FIELD(VacuumReport, deleted_files),
               KV_FIELD(VacuumReport, deleted_manifests), KV_FIELD(VacuumReport, deleted_bytes),
               KV_FIELD(VacuumReport, missing_files), KV_FIELD(VacuumReport, retained_tombstones),
               KV_FIELD(VacuumReport, retained_manifests), KV_FIELD(VacuumReport, skipped_buckets))

// ---- Status

struct HealthResponse {
    std::string status;
};
KORVANE_RECORD(HealthResponse, "HealthResponse", skip_unknown, KV_FIELD(HealthResponse, status))

// The flat error body of every failed keyvault request.
struct ErrorBody {
    std::string error;
    std::string code;
    std::optional<Json> details;
};
KORVANE_RECORD(ErrorBody, "ErrorResponse", skip_unknown,
               KV_FIELD(ErrorBody, error, describe("Human readable summary of the error.")),
               KV_FIELD(ErrorBody, code, describe("Machine parsable error code.")),
               KV_FIELD(ErrorBody, details, skip_if_absent, describe("Optional additional context about the failure.")))

KORVANE_ENUM(DirtyPressureLevel, "DirtyPressureLevel", "normal", "flush", "pressure", "reject")

struct SystemStatusSnapshot {
    std::uint64_t started_at_ms = 0, uptime_secs = 0;
    std::uint64_t loaded_rows_total = 0, accepted_rows_total = 0, rejected_rows_total = 0, flushed_rows_total = 0;
    std::uint64_t pending_flush_rows = 0;
    double processed_rows_per_sec = 0, accepted_rows_per_sec = 0, lookup_per_sec = 0, flushed_rows_per_sec = 0;
    double cache_hit_ratio = 0, store_hit_ratio = 0, write_buffer_hit_ratio = 0;
    std::uint64_t dirty_rows_used = 0, dirty_rows_limit = 0;
    double dirty_rows_utilization = 0;
    std::uint64_t dirty_bytes_used = 0, dirty_bytes_limit = 0;
    double dirty_bytes_utilization = 0;
    std::uint64_t dirty_buckets_used = 0, dirty_buckets_limit = 0;
    double dirty_buckets_utilization = 0;
    DirtyPressureLevel dirty_pressure_level = DirtyPressureLevel::normal;
    double dirty_flush_watermark = 0, dirty_pressure_watermark = 0, dirty_reject_watermark = 0;
    std::uint64_t cache_entries = 0, cache_weighted_size = 0, cache_max_bytes = 0;
    std::uint64_t flush_failures = 0;
    std::uint64_t compaction_queue_size = 0, vacuum_queue_size = 0;
    std::optional<std::string> last_scheduler_error;
};
KORVANE_RECORD(SystemStatusSnapshot, "SystemStatusSnapshot", skip_unknown, KV_FIELD(SystemStatusSnapshot, started_at_ms),
               KV_FIELD(SystemStatusSnapshot, uptime_secs), KV_FIELD(SystemStatusSnapshot, loaded_rows_total),
               KV_FIELD(SystemStatusSnapshot, accepted_rows_total), KV_FIELD(SystemStatusSnapshot, rejected_rows_total),
               KV_FIELD(SystemStatusSnapshot, flushed_rows_total),
               KV_FIELD(SystemStatusSnapshot, pending_flush_rows, as_usize),
               KV_FIELD(SystemStatusSnapshot, processed_rows_per_sec), KV_FIELD(SystemStatusSnapshot, accepted_rows_per_sec),
               KV_FIELD(SystemStatusSnapshot, lookup_per_sec), KV_FIELD(SystemStatusSnapshot, flushed_rows_per_sec),
               KV_FIELD(SystemStatusSnapshot, cache_hit_ratio), KV_FIELD(SystemStatusSnapshot, store_hit_ratio),
               KV_FIELD(SystemStatusSnapshot, write_buffer_hit_ratio),
               KV_FIELD(SystemStatusSnapshot, dirty_rows_used, as_usize),
               KV_FIELD(SystemStatusSnapshot, dirty_rows_limit, as_usize),
               KV_FIELD(SystemStatusSnapshot, dirty_rows_utilization), KV_FIELD(SystemStatusSnapshot, dirty_bytes_used),
               KV_FIELD(SystemStatusSnapshot, dirty_bytes_limit), KV_FIELD(SystemStatusSnapshot, dirty_bytes_utilization),
               KV_FIELD(SystemStatusSnapshot, dirty_buckets_used, as_usize),
               KV_FIELD(SystemStatusSnapshot, dirty_buckets_limit, as_usize),
               KV_FIELD(SystemStatusSnapshot, dirty_buckets_utilization), KV_FIELD(SystemStatusSnapshot, dirty_pressure_level),
               KV_FIELD(SystemStatusSnapshot, dirty_flush_watermark), KV_FIELD(SystemStatusSnapshot, dirty_pressure_watermark),
               KV_FIELD(SystemStatusSnapshot, dirty_reject_watermark),
               KV_FIELD(SystemStatusSnapshot, cache_entries, as_usize), KV_FIELD(SystemStatusSnapshot, cache_weighted_size),
               KV_FIELD(SystemStatusSnapshot, cache_max_bytes), KV_FIELD(SystemStatusSnapshot, flush_failures),
               KV_FIELD(SystemStatusSnapshot, compaction_queue_size, as_usize),
               KV_FIELD(SystemStatusSnapshot, vacuum_queue_size, as_usize),
               KV_FIELD(SystemStatusSnapshot, last_scheduler_error, skip_if_absent))

struct CacheStats {
    bool enabled = false;
    std::uint64_t len = 0, max_capacity = 0, max_bytes = 0, weighted_size = 0, ttl_secs = 0;
};
KORVANE_RECORD(CacheStats, "CacheStats", skip_unknown, KV_FIELD(CacheStats, enabled), KV_FIELD(CacheStats, len, as_usize),
               KV_FIELD(CacheStats, max_capacity, as_usize), KV_FIELD(CacheStats, max_bytes),
               KV_FIELD(CacheStats, weighted_size), KV_FIELD(CacheStats, ttl_secs))

#define KV_SNAP(m, ...) KV_FIELD(KeyVaultStatsSnapshot, m __VA_OPT__(, ) __VA_ARGS__)
struct KeyVaultStatsSnapshot {
    std::uint64_t processed = 0, accepted = 0, rejected = 0;
    std::uint64_t hot_entries = 0, hot_dirty_entries = 0, hot_dirty_bytes = 0, hot_clean_entries = 0;
    std::uint64_t buffered_rows = 0, dirty_buckets = 0, largest_dirty_bucket_entries = 0, largest_dirty_bucket_bytes = 0;
    std::uint64_t dirty_reject_count = 0, pressure_flush_wakeups = 0, compaction_dirty_buckets = 0,
                  vacuum_dirty_buckets = 0;
    std::uint64_t lookup_total = 0, lookup_source_write_buffer = 0, lookup_source_cache = 0, lookup_source_store = 0,
                  lookup_source_patch = 0, lookup_not_found = 0, lookup_manifest_read_failures = 0,
                  lookup_segment_read_failures = 0;
    std::uint64_t flush_attempts = 0, flush_successes = 0, flush_failures = 0, manifest_publish_successes = 0,
                  manifest_publish_failures = 0, current_switch_successes = 0, current_switch_failures = 0;
    std::uint64_t flushed_rows = 0, flushed_files = 0, compacted_rows = 0, compacted_files = 0, compacted_buckets = 0;
    std::uint64_t vacuum_deleted_files = 0, vacuum_deleted_bytes = 0, vacuumed_buckets = 0;
    std::uint64_t bucket_recovery_attempts = 0, stale_tmp_deleted = 0, orphan_segments_seen = 0,
                  orphan_manifests_seen = 0, invalid_manifest_count = 0, missing_segment_count = 0;
};
KORVANE_RECORD(KeyVaultStatsSnapshot, "KeyVaultStatsSnapshot", skip_unknown, KV_SNAP(processed), KV_SNAP(accepted),
               KV_SNAP(rejected), KV_SNAP(hot_entries, as_usize), KV_SNAP(hot_dirty_entries, as_usize),
               KV_SNAP(hot_dirty_bytes), KV_SNAP(hot_clean_entries, as_usize), KV_SNAP(buffered_rows, as_usize),
               KV_SNAP(dirty_buckets, as_usize), KV_SNAP(largest_dirty_bucket_entries, as_usize),
               KV_SNAP(largest_dirty_bucket_bytes), KV_SNAP(dirty_reject_count), KV_SNAP(pressure_flush_wakeups),
               KV_SNAP(compaction_dirty_buckets, as_usize), KV_SNAP(vacuum_dirty_buckets, as_usize), KV_SNAP(lookup_total),
               KV_SNAP(lookup_source_write_buffer), KV_SNAP(lookup_source_cache), KV_SNAP(lookup_source_store),
               KV_SNAP(lookup_source_patch), KV_SNAP(lookup_not_found), KV_SNAP(lookup_manifest_read_failures),
               KV_SNAP(lookup_segment_read_failures), KV_SNAP(flush_attempts), KV_SNAP(flush_successes),
               KV_SNAP(flush_failures), KV_SNAP(manifest_publish_successes), KV_SNAP(manifest_publish_failures),
               KV_SNAP(current_switch_successes), KV_SNAP(current_switch_failures), KV_SNAP(flushed_rows),
               KV_SNAP(flushed_files), KV_SNAP(compacted_rows), KV_SNAP(compacted_files), KV_SNAP(compacted_buckets),
               KV_SNAP(vacuum_deleted_files), KV_SNAP(vacuum_deleted_bytes), KV_SNAP(vacuumed_buckets),
               KV_SNAP(bucket_recovery_attempts), KV_SNAP(stale_tmp_deleted), KV_SNAP(orphan_segments_seen),
               KV_SNAP(orphan_manifests_seen), KV_SNAP(invalid_manifest_count), KV_SNAP(missing_segment_count))
#undef KV_SNAP

struct SchedulerStatsSnapshot {
    std::uint64_t dirty_rows = 0, dirty_bytes = 0, dirty_buckets = 0;
    std::uint64_t flush_queue_size = 0, compaction_queue_size = 0, vacuum_queue_size = 0;
    std::optional<std::uint64_t> oldest_dirty_age_secs;
    std::uint32_t fs_vacuum_cursor = 0;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> last_flush_at_ms, last_compaction_at_ms, last_vacuum_at_ms;
};
KORVANE_RECORD(SchedulerStatsSnapshot, "SchedulerStatsSnapshot", skip_unknown,
               KV_FIELD(SchedulerStatsSnapshot, dirty_rows, as_usize), KV_FIELD(SchedulerStatsSnapshot, dirty_bytes),
               KV_FIELD(SchedulerStatsSnapshot, dirty_buckets, as_usize),
               KV_FIELD(SchedulerStatsSnapshot, flush_queue_size, as_usize),
               KV_FIELD(SchedulerStatsSnapshot, compaction_queue_size, as_usize),
               KV_FIELD(SchedulerStatsSnapshot, vacuum_queue_size, as_usize),
               KV_FIELD(SchedulerStatsSnapshot, oldest_dirty_age_secs), KV_FIELD(SchedulerStatsSnapshot, fs_vacuum_cursor),
               KV_FIELD(SchedulerStatsSnapshot, last_error), KV_FIELD(SchedulerStatsSnapshot, last_flush_at_ms),
               KV_FIELD(SchedulerStatsSnapshot, last_compaction_at_ms), KV_FIELD(SchedulerStatsSnapshot, last_vacuum_at_ms))

struct SchedulerBucketStatus {
    std::uint32_t bucket = 0;
    std::uint64_t dirty_rows = 0, dirty_bytes = 0;
    std::optional<std::uint64_t> oldest_dirty_age_secs, latest_dirty_age_secs;
};
KORVANE_RECORD(SchedulerBucketStatus, "SchedulerBucketStatus", skip_unknown, KV_FIELD(SchedulerBucketStatus, bucket),
               KV_FIELD(SchedulerBucketStatus, dirty_rows, as_usize), KV_FIELD(SchedulerBucketStatus, dirty_bytes),
               KV_FIELD(SchedulerBucketStatus, oldest_dirty_age_secs), KV_FIELD(SchedulerBucketStatus, latest_dirty_age_secs))

struct SchedulerStatusResponse {
    SchedulerStatsSnapshot summary;
    std::vector<SchedulerBucketStatus> top_dirty_buckets;
    std::vector<std::uint32_t> compaction_queue_sample;
    std::vector<std::uint32_t> vacuum_queue_sample;
};
KORVANE_RECORD(SchedulerStatusResponse, "SchedulerStatusResponse", skip_unknown,
               KV_FIELD(SchedulerStatusResponse, summary), KV_FIELD(SchedulerStatusResponse, top_dirty_buckets),
               KV_FIELD(SchedulerStatusResponse, compaction_queue_sample),
               KV_FIELD(SchedulerStatusResponse, vacuum_queue_sample))

// ---- Runtime configuration

struct KeyConfigInfo {
    std::string column, hash, normalization;
};
KORVANE_RECORD(KeyConfigInfo, "KeyConfigInfo", skip_unknown, KV_FIELD(KeyConfigInfo, column),
               KV_FIELD(KeyConfigInfo, hash), KV_FIELD(KeyConfigInfo, normalization))

struct FlushConfigInfo {
    bool enabled = false;
    std::uint64_t interval_secs = 0, global_rows = 0, global_bytes = 0, max_age_secs = 0, parallelism = 0,
                  max_buckets_per_tick = 0, min_bucket_rows = 0, min_bucket_bytes = 0, sparse_max_age_secs = 0;
};
KORVANE_RECORD(FlushConfigInfo, "FlushConfigInfo", skip_unknown, KV_FIELD(FlushConfigInfo, enabled),
               KV_FIELD(FlushConfigInfo, interval_secs), KV_FIELD(FlushConfigInfo, global_rows, as_usize),
               KV_FIELD(FlushConfigInfo, global_bytes), KV_FIELD(FlushConfigInfo, max_age_secs),
               KV_FIELD(FlushConfigInfo, parallelism, as_usize), KV_FIELD(FlushConfigInfo, max_buckets_per_tick, as_usize),
               KV_FIELD(FlushConfigInfo, min_bucket_rows, as_usize), KV_FIELD(FlushConfigInfo, min_bucket_bytes),
               KV_FIELD(FlushConfigInfo, sparse_max_age_secs))

struct CompactionConfigInfo {
    bool enabled = false;
    std::uint64_t interval_secs = 0, parallelism = 0, max_buckets_per_tick = 0, max_active_segments = 0,
                  max_active_rows = 0, max_active_bytes = 0, max_active_age_secs = 0;
};
KORVANE_RECORD(CompactionConfigInfo, "CompactionConfigInfo", skip_unknown, KV_FIELD(CompactionConfigInfo, enabled),
               KV_FIELD(CompactionConfigInfo, interval_secs), KV_FIELD(CompactionConfigInfo, parallelism, as_usize),
               KV_FIELD(CompactionConfigInfo, max_buckets_per_tick, as_usize),
               KV_FIELD(CompactionConfigInfo, max_active_segments, as_usize),
               KV_FIELD(CompactionConfigInfo, max_active_rows), KV_FIELD(CompactionConfigInfo, max_active_bytes),
               KV_FIELD(CompactionConfigInfo, max_active_age_secs))

struct VacuumConfigInfo {
    bool enabled = false;
    std::uint64_t interval_secs = 0, retention_secs = 0, parallelism = 0, max_buckets_per_tick = 0,
                  orphan_retention_secs = 0, keep_manifests = 0;
};
KORVANE_RECORD(VacuumConfigInfo, "VacuumConfigInfo", skip_unknown, KV_FIELD(VacuumConfigInfo, enabled),
               KV_FIELD(VacuumConfigInfo, interval_secs), KV_FIELD(VacuumConfigInfo, retention_secs),
               KV_FIELD(VacuumConfigInfo, parallelism, as_usize), KV_FIELD(VacuumConfigInfo, max_buckets_per_tick, as_usize),
               KV_FIELD(VacuumConfigInfo, orphan_retention_secs), KV_FIELD(VacuumConfigInfo, keep_manifests, as_usize))

struct RuntimeConfigInfo {
    std::string bind, data_root;
    std::uint32_t bucket_count = 0;
    std::string bucket_dir_template, bucket_file_glob;
    KeyConfigInfo key;
    bool cache_enabled = false;
    std::uint64_t cache_ttl_secs = 0, cache_max_capacity = 0, cache_max_bytes = 0;
    bool writer_lock_unsafe_override = false;
    std::uint64_t recovery_stale_tmp_secs = 0;
    std::uint64_t max_dirty_entries = 0, max_dirty_bytes = 0, max_dirty_buckets = 0, max_dirty_entries_per_bucket = 0,
                  max_dirty_bytes_per_bucket = 0;
    double dirty_flush_watermark = 0, dirty_pressure_watermark = 0, dirty_reject_watermark = 0;
    bool dirty_reject_flush_attempt = false;
    FlushConfigInfo flush;
    CompactionConfigInfo compaction;
    VacuumConfigInfo vacuum;
};
#define KV_RC(m, ...) KV_FIELD(RuntimeConfigInfo, m __VA_OPT__(, ) __VA_ARGS__)
KORVANE_RECORD(RuntimeConfigInfo, "RuntimeConfigInfo", skip_unknown, KV_RC(bind), KV_RC(data_root), KV_RC(bucket_count),
               KV_RC(bucket_dir_template), KV_RC(bucket_file_glob), KV_RC(key), KV_RC(cache_enabled),
               KV_RC(cache_ttl_secs), KV_RC(cache_max_capacity, as_usize), KV_RC(cache_max_bytes),
               KV_RC(writer_lock_unsafe_override), KV_RC(recovery_stale_tmp_secs), KV_RC(max_dirty_entries, as_usize),
               KV_RC(max_dirty_bytes), KV_RC(max_dirty_buckets, as_usize), KV_RC(max_dirty_entries_per_bucket, as_usize),
               KV_RC(max_dirty_bytes_per_bucket), KV_RC(dirty_flush_watermark), KV_RC(dirty_pressure_watermark),
               KV_RC(dirty_reject_watermark), KV_RC(dirty_reject_flush_attempt), KV_RC(flush), KV_RC(compaction),
               KV_RC(vacuum))
#undef KV_RC

RuntimeConfigInfo runtime_config_info(const KeyVaultArgs& cfg);

struct StatsResponse {
    std::string service;
    platform::service::ServiceVersion version;
    RuntimeConfigInfo config;
    SystemStatusSnapshot system;
    CacheStats cache;
    KeyVaultStatsSnapshot ingest;
    SchedulerStatusResponse scheduler;
    OverlayStats patches;
    OverlayStats masks;
};
KORVANE_RECORD(StatsResponse, "StatsResponse", skip_unknown, KV_FIELD(StatsResponse, service),
               KV_FIELD(StatsResponse, version, describe("Per-service contract + shared binary build identity.")),
               KV_FIELD(StatsResponse, config), KV_FIELD(StatsResponse, system), KV_FIELD(StatsResponse, cache),
               KV_FIELD(StatsResponse, ingest), KV_FIELD(StatsResponse, scheduler), KV_FIELD(StatsResponse, patches),
               KV_FIELD(StatsResponse, masks))

inline constexpr std::string_view kStatsResponseText =
    "Combined runtime snapshot — replaces the old `/status` +\n"
    "`/system/status` + `/cache/status` + `/scheduler/status` quadruple.\n"
    "Modelled on the ledger `/stats` endpoint: every operationally\n"
    "interesting counter lives at a stable JSON path, the UI fetches\n"
    "once per refresh tick.";

}  // namespace korvane::keyvault
