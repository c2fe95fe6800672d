// The storage state of one data root: writer lock, dirty memory in 256 shards, bucket recovery,
// flush, store lookup through cached manifests and open files, compaction and vacuum. The API is
// blocking: the HTTP service runs it on its blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "services/keyvault/store/manifest.hpp"
#include "services/keyvault/store/parquet.hpp"
#include "services/keyvault/store/writer_lock.hpp"

namespace korvane::keyvault {

using MonoTime = std::chrono::steady_clock::time_point;

// A dirty row: compact JSON text, parsed again only when flushed or read.
struct HotEntry {
    MonoTime dirty_since{};
    MonoTime updated_at{};
    std::shared_ptr<const std::string> row;
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
    std::uint64_t read_hits = 0;
    std::uint32_t bucket = 0;
};

// A row read from a bucket's files, kept for later lookups of the same key and bucket.
struct CachedRow {
    Json row;
    std::uint32_t bucket = 0;
    MonoTime expires_at{};
    std::uint64_t weight = 1;
    std::uint64_t stamp = 0;  // insertion order, for eviction
};

// The dirty rows of the buckets that map here, and the cached rows of the same keys. Both live under
// one lock, and `epoch` moves with every accepted write, so a store read that began before a write
// can never put its older row into the cache.
struct DirtyShard {
    std::mutex mu;
    std::unordered_map<std::string, HotEntry> entries;
    std::uint64_t epoch = 0;
    std::unordered_map<std::string, CachedRow> cache;
    std::map<std::uint64_t, std::string> cache_order;
    std::uint64_t cache_weight = 0;
    std::uint64_t cache_stamp = 0;
};

enum class MemorySource : std::uint8_t { miss, write_buffer, cache };
struct MemoryProbe {
    MemorySource source = MemorySource::miss;
    Json row;
    std::uint64_t epoch = 0;  // the shard's write epoch seen by the probe
};

struct BucketDirtyStats {
    std::uint32_t bucket = 0;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::optional<MonoTime> oldest, newest;
};

enum class DirtyPressureLevel : std::uint8_t { normal, flush, pressure, reject };

struct MaintenanceState {
    std::unordered_map<std::uint32_t, BucketDirtyStats> bucket_dirty;
    std::uint64_t dirty_rows = 0;
    std::uint64_t dirty_bytes = 0;
    std::optional<std::uint64_t> last_flush_at_ms, last_compaction_at_ms, last_vacuum_at_ms;
    std::optional<std::string> last_error;
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> compaction_candidates;
    std::set<std::uint32_t> vacuum_queue;
    // A bucket whose flush failed waits until then before a planned flush tries it again.
    std::unordered_map<std::uint32_t, std::pair<MonoTime, std::chrono::milliseconds>> flush_backoff;
};

struct IngestReport {
    std::uint64_t accepted = 0, rejected = 0, quarantined = 0;
};
enum class IngestOutcome : std::uint8_t { ok, overloaded, shutting_down };
struct IngestResult {
    IngestOutcome outcome = IngestOutcome::ok;
    IngestReport report;
    std::string message;
};

struct FlushReport {
    std::uint64_t flushed_rows = 0, flushed_files = 0;
};
struct CompactionReport {
    std::uint64_t checked_buckets = 0, compacted_buckets = 0, compacted_rows = 0, compacted_files = 0, replaced_files = 0,
                  skipped_buckets = 0;
    std::uint64_t segment_trigger_buckets = 0, row_trigger_buckets = 0, byte_trigger_buckets = 0, age_trigger_buckets = 0;
};
struct VacuumReport {
    std::uint64_t checked_buckets = 0, vacuumed_buckets = 0, deleted_files = 0, deleted_manifests = 0, deleted_bytes = 0,
                  missing_files = 0, retained_tombstones = 0, retained_manifests = 0, skipped_buckets = 0;
};

struct Counters {
    std::atomic<std::uint64_t> processed{0}, accepted{0}, rejected{0}, dirty_reject_count{0}, pressure_flush_wakeups{0};
    std::atomic<std::uint64_t> flush_attempts{0}, flush_successes{0}, flush_failures{0}, flushed_rows{0}, flushed_files{0};
    std::atomic<std::uint64_t> bucket_recovery_attempts{0}, stale_tmp_deleted{0}, invalid_manifest_count{0},
        missing_segment_count{0};
    std::atomic<std::uint64_t> manifest_publish_successes{0}, manifest_publish_failures{0}, current_switch_successes{0},
        current_switch_failures{0};
    std::atomic<std::uint64_t> compaction_runs{0}, compaction_failures{0}, vacuum_files_deleted{0};
    std::atomic<std::uint64_t> compacted_rows{0}, compacted_files{0}, compacted_buckets{0}, vacuum_deleted_bytes{0},
        vacuumed_buckets{0};
    std::atomic<std::uint64_t> lookup_total{0}, lookup_source_write_buffer{0}, lookup_source_store{0}, lookup_not_found{0},
        lookup_segment_read_failures{0};
    std::atomic<std::uint64_t> lookup_source_cache{0}, lookup_source_patch{0}, lookup_manifest_read_failures{0};
};

struct StoreHit {
    Json row;
    std::uint32_t bucket = 0;
    bool from_write_buffer = false;
};

class KeyVaultState {
public:
    static Result<std::shared_ptr<KeyVaultState>> open(const KeyVaultArgs& cfg, Env& env = Env::system());
    ~KeyVaultState();

    const KeyVaultArgs& config() const { return cfg_; }
    KeyNormalization normalization() const { return norm_; }
    Env& env() const { return *env_; }
    Counters& counters() { return counters_; }
    fs::path bucket_dir(std::uint32_t bucket) const;
    std::uint32_t bucket_of(std::string_view normalized_key) const;

    IngestResult ingest_rows(std::vector<Json> rows);
    void stop_accepting_writes() { accepting_writes_ = false; }

    Result<FlushReport> flush_pass();
    Result<FlushReport> flush_all();
    Result<FlushReport> flush_buckets(std::vector<std::uint32_t> buckets, bool ignore_backoff);

    // A key as the caller gave it: normalised here. Dirty memory first, then the bucket's files.
    Result<std::optional<StoreHit>> lookup(std::string_view key);
    Result<std::map<std::string, StoreHit>> lookup_many(const std::vector<std::string>& keys);
    Result<std::vector<fs::path>> resolve_live_files(std::uint32_t bucket);

    // The write buffer, then the row cache, of one normalised key in one bucket.
    MemoryProbe lookup_in_memory(const std::string& key, std::uint32_t bucket);
    // Caches a row read from the store unless the key is buffered or the shard took a write since
    // the probe that saw `epoch`.
    void cache_row_unless_buffered(const std::string& key, std::uint32_t bucket, Json row, std::uint64_t epoch);
    std::uint64_t cache_entries();
    std::uint64_t cache_weighted_size();
    // The bucket's live files, opened, newest first; empty when the bucket was never flushed.
    Result<std::vector<std::shared_ptr<const ParquetFile>>> bucket_store_files(std::uint32_t bucket);
    // Blocking reads: the first file holding the key wins.
    Result<std::optional<Json>> find_key_in_files(const std::vector<std::shared_ptr<const ParquetFile>>& files,
                                                  const std::string& key);
    Result<std::map<std::string, Json>> find_keys_in_files(const std::vector<std::shared_ptr<const ParquetFile>>& files,
                                                           std::set<std::string> keys);

    // Called (without locks held) when dirty memory reaches the flush watermark and no pass is pending.
    void set_pressure_notifier(std::function<void()> fn);
    // The pressure check: with flushing on and dirty memory at or above the flush watermark, asks for
    // one pass (counted once until the scheduler clears the request). True when it asked.
    bool request_pass_on_pressure();
    void clear_pass_request() { scheduler_wake_pending_ = false; }
    bool accepting_writes() const { return accepting_writes_; }

    Status recover_bucket(std::uint32_t bucket);
    // Merges a bucket's live files into one compact file; false when there was nothing to do. The
    // caller holds the bucket's lock; `report` gathers rows and files.
    Result<bool> compact_bucket(std::uint32_t bucket, bool force, CompactionReport* report = nullptr);
    // One bucket on request, under its lock, as the passes do.
    Result<CompactionReport> compact_one(std::uint32_t bucket);
    Result<VacuumReport> vacuum_one(std::uint32_t bucket, std::uint64_t retention_secs);
    Result<CompactionReport> compaction_pass();
    Result<VacuumReport> vacuum_bucket(std::uint32_t bucket, std::uint64_t retention_secs);
    Result<VacuumReport> vacuum_pass();
    // One scheduler pass: flush, then compaction, then vacuum, each when enabled.
    Status run_scheduler_pass();

    MaintenanceState maintenance_snapshot();
    DirtyPressureLevel pressure_level();
    void release_writer_lock() { lock_->release(); }

private:
    KeyVaultState() = default;
    DirtyShard& shard(std::uint32_t bucket) { return shards_[bucket % 256]; }
    Status stamp_or_verify_meta();
    Result<std::size_t> write_bucket_segment(std::uint32_t bucket, const std::vector<std::pair<std::string, HotEntry>>& rows);
    std::shared_ptr<std::mutex> bucket_lock(std::uint32_t bucket);
    Result<std::shared_ptr<const ParquetFile>> open_file(const fs::path& path);
    Result<std::optional<Json>> find_in_file(const ParquetFile& f, std::string_view key);
    Result<std::map<std::string, Json>> find_many_in_file(const ParquetFile& f, const std::vector<std::string>& keys);
    void forget_bucket_files(std::uint32_t bucket);
    std::optional<std::string> check_admission(const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint32_t>>& batch);

    KeyVaultArgs cfg_;
    KeyNormalization norm_ = KeyNormalization::trim;
    Env* env_ = nullptr;
    std::unique_ptr<WriterLock> lock_;
    std::array<DirtyShard, 256> shards_;
    std::mutex maint_mu_;
    MaintenanceState maint_;
    std::mutex pass_mu_;
    std::mutex bucket_locks_mu_;
    std::unordered_map<std::uint32_t, std::shared_ptr<std::mutex>> bucket_locks_;
    std::mutex verified_mu_;
    std::set<std::uint32_t> verified_;
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<bool> accepting_writes_{true};
    std::atomic<bool> pressure_pending_{false};
    Counters counters_;
    // Open files with their footers, per bucket, for the manifest version they were resolved from.
    std::mutex files_mu_;
    struct LiveFiles {
        std::string pointer;
        std::vector<std::shared_ptr<const ParquetFile>> files;
    };
    std::unordered_map<std::uint32_t, LiveFiles> live_files_;
    // Raised whenever a bucket's file list changes, so that a listing taken before the change is not kept.
    std::unordered_map<std::uint32_t, std::uint64_t> files_gen_;
    std::atomic<bool> scheduler_wake_pending_{false};
    std::mutex notifier_mu_;
    std::function<void()> pressure_notifier_;

    void cache_insert_locked(DirtyShard& sh, const std::string& key, std::uint32_t bucket, Json row);
    std::uint64_t cache_shard_capacity_ = 0, cache_shard_bytes_ = 0;
};

}  // namespace korvane::keyvault
