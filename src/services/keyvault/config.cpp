#include "services/keyvault/config.hpp"

#include <cmath>
#include <utility>

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::keyvault {

using platform::text::is_blank;
using platform::text::trim_unicode_ws;
using platform::text::same_path;
using platform::config::layer_default;
namespace {

namespace defaults = keyvault::keyvault_defaults;

void layer_fraction(double& option, double built_in, const std::optional<double>& file) {
    if (std::fabs(option - built_in) < 0x1p-52 && file) option = *file;
}

keyvault::KeyVaultOverlaySettings overlay_from(const KeyVaultOverlayConfig& file) {
    keyvault::KeyVaultOverlaySettings o;
    o.enabled = file.enabled.value_or(false);
    o.uri = file.uri;
    o.key_column = file.key_column;
    o.poll_secs = file.poll_secs.value_or(defaults::overlay_poll_secs);
    o.file_glob = file.file_glob.value_or(std::string(defaults::overlay_file_glob));
    o.aws_region = file.aws_region;
    o.aws_profile = file.aws_profile;
    o.gcp_service_account = file.gcp_service_account;
    return o;
}

std::string folded(std::string_view text) {
    std::string out(trim_unicode_ws(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_watermark(double w) { return std::isfinite(w) && w > 0.0 && w <= 1.0; }

Status check_overlay(std::string_view name, const keyvault::KeyVaultOverlaySettings& o) {
    if (o.enabled && (!o.uri || is_blank(*o.uri))) {
        return failf("keyvault.{}.uri is required when keyvault.{}.enabled = true", name, name);
    }
    if (o.poll_secs == 0) return failf("keyvault.{}.poll_secs must be > 0", name);
    return {};
}

}  // namespace

keyvault::KeyVaultArgs apply_keyvault_config(keyvault::KeyVaultArgs a, const KeyVaultConfig& f) {
    layer_default(a.bind, defaults::bind, f.bind);
    if (same_path(a.data_root.native(), defaults::data_root) && f.data_root) a.data_root = *f.data_root;
    layer_default(a.bucket_count, defaults::bucket_count, f.bucket_count);
    layer_default(a.bucket_dir_template, defaults::bucket_dir_template, f.bucket_dir_template);
    layer_default(a.bucket_file_glob, defaults::bucket_file_glob, f.bucket_file_glob);
    // OR: the file can switch on what the option left off, never the reverse.
    if (!a.writer_lock_unsafe_override && f.writer_lock_unsafe_override.value_or(false)) {
        a.writer_lock_unsafe_override = true;
    }
    layer_default(a.recovery_stale_tmp_secs, defaults::recovery_stale_tmp_secs, f.recovery_stale_tmp_secs);

    if (is_blank(a.key_column)) a.key_column = f.key.column.value_or(std::string());
    layer_default(a.key_hash, defaults::key_hash, f.key.hash);
    layer_default(a.key_normalization, defaults::key_normalization, f.key.normalization);

    if (!a.cache_enabled && f.cache.enabled.value_or(false)) a.cache_enabled = true;
    layer_default(a.cache_ttl_secs, defaults::cache_ttl_secs, f.cache.ttl_secs);
    layer_default(a.cache_max_capacity, defaults::cache_max_capacity, f.cache.max_capacity);
    layer_default(a.cache_max_bytes, defaults::cache_max_bytes, f.cache.max_bytes);

    // T: the file can switch off what the option left on.
    if (a.flush_enabled && f.flush.enabled) a.flush_enabled = *f.flush.enabled;
    layer_default(a.flush_interval_secs, defaults::flush_interval_secs, f.flush.interval_secs);
    layer_default(a.flush_global_rows, defaults::flush_global_rows, f.flush.global_rows);
    layer_default(a.flush_global_bytes, defaults::flush_global_bytes, f.flush.global_bytes);
    layer_default(a.flush_max_age_secs, defaults::flush_max_age_secs, f.flush.max_age_secs);
    layer_default(a.flush_parallelism, defaults::flush_parallelism, f.flush.parallelism);
    layer_default(a.flush_max_buckets_per_tick, defaults::flush_max_buckets_per_tick, f.flush.max_buckets_per_tick);
    layer_default(a.flush_min_bucket_rows, defaults::flush_min_bucket_rows, f.flush.min_bucket_rows);
    layer_default(a.flush_min_bucket_bytes, defaults::flush_min_bucket_bytes, f.flush.min_bucket_bytes);
    layer_default(a.flush_sparse_max_age_secs, defaults::flush_sparse_max_age_secs, f.flush.sparse_max_age_secs);

    layer_default(a.max_dirty_entries, defaults::max_dirty_entries, f.dirty.max_entries);
    layer_default(a.max_dirty_bytes, defaults::max_dirty_bytes, f.dirty.max_bytes);
    layer_default(a.max_dirty_buckets, defaults::max_dirty_buckets, f.dirty.max_buckets);
    layer_default(a.max_dirty_entries_per_bucket, defaults::max_dirty_entries_per_bucket, f.dirty.max_entries_per_bucket);
    layer_default(a.max_dirty_bytes_per_bucket, defaults::max_dirty_bytes_per_bucket, f.dirty.max_bytes_per_bucket);
    layer_fraction(a.dirty_flush_watermark, defaults::dirty_flush_watermark, f.dirty.flush_watermark);
    layer_fraction(a.dirty_pressure_watermark, defaults::dirty_pressure_watermark, f.dirty.pressure_watermark);
    layer_fraction(a.dirty_reject_watermark, defaults::dirty_reject_watermark, f.dirty.reject_watermark);
    if (a.dirty_reject_flush_attempt && f.dirty.reject_flush_attempt) {
        a.dirty_reject_flush_attempt = *f.dirty.reject_flush_attempt;
    }

    // F: the file decides whenever it says anything.
    if (f.compaction.enabled) a.compaction_enabled = *f.compaction.enabled;
    layer_default(a.compaction_interval_secs, defaults::compaction_interval_secs, f.compaction.interval_secs);
    layer_default(a.compaction_parallelism, defaults::compaction_parallelism, f.compaction.parallelism);
    layer_default(a.compaction_max_buckets_per_tick, defaults::compaction_max_buckets_per_tick,
          f.compaction.max_buckets_per_tick);
    layer_default(a.compaction_max_active_segments, defaults::compaction_max_active_segments,
          f.compaction.max_active_segments);
    layer_default(a.compaction_max_active_rows, defaults::compaction_max_active_rows, f.compaction.max_active_rows);
    layer_default(a.compaction_max_active_bytes, defaults::compaction_max_active_bytes, f.compaction.max_active_bytes);
    layer_default(a.compaction_max_active_age_secs, defaults::compaction_max_active_age_secs,
          f.compaction.max_active_age_secs);

    if (f.vacuum.enabled) a.vacuum_enabled = *f.vacuum.enabled;
    layer_default(a.vacuum_interval_secs, defaults::vacuum_interval_secs, f.vacuum.interval_secs);
    layer_default(a.vacuum_retention_secs, defaults::vacuum_retention_secs, f.vacuum.retention_secs);
    layer_default(a.vacuum_parallelism, defaults::vacuum_parallelism, f.vacuum.parallelism);
    layer_default(a.vacuum_max_buckets_per_tick, defaults::vacuum_max_buckets_per_tick, f.vacuum.max_buckets_per_tick);
    layer_default(a.vacuum_orphan_retention_secs, defaults::vacuum_orphan_retention_secs, f.vacuum.orphan_retention_secs);
    layer_default(a.vacuum_keep_manifests, defaults::vacuum_keep_manifests, f.vacuum.keep_manifests);

    a.patches = overlay_from(f.patches);
    a.masks = overlay_from(f.masks);
    if (!a.svc_token && f.svc_token && !is_blank(*f.svc_token)) a.svc_token = *f.svc_token;
    return a;
}

Status validate_keyvault_config(const keyvault::KeyVaultArgs& a) {
    if (a.bucket_count == 0) return fail("keyvault.bucket_count must be > 0");
    if (is_blank(a.key_column)) return fail("keyvault.key.column is required");
    if (const auto hash = folded(a.key_hash); hash != "xxh3") {
        return failf(
            "unsupported keyvault.key.hash: {} (only \"xxh3\" is supported; it matches KeyVault bucket routing)",
            hash);
    }
    if (const auto norm = folded(a.key_normalization); norm != "none" && norm != "trim" && norm != "lowercase" &&
                                                        norm != "trim_lowercase" && norm != "trim-lowercase") {
        return failf("unsupported keyvault.key.normalization: {} (expected none, trim, lowercase, or trim_lowercase)",
                     norm);
    }
    if (a.compaction_interval_secs == 0) return fail("keyvault.compaction.interval_secs must be > 0");
    if (a.recovery_stale_tmp_secs == 0) return fail("keyvault.recovery_stale_tmp_secs must be > 0");
    if (a.cache_enabled) {
        if (a.cache_ttl_secs == 0) return fail("keyvault.cache.ttl_secs must be > 0 when cache is enabled");
        if (a.cache_max_capacity == 0 && a.cache_max_bytes == 0) {
            return fail("keyvault.cache.max_capacity or keyvault.cache.max_bytes must be > 0 when cache is enabled");
        }
    }
    if (a.flush_interval_secs == 0) return fail("keyvault.flush.interval_secs must be > 0");
    if (a.flush_global_rows == 0) return fail("keyvault.flush.global_rows must be > 0");
    if (a.flush_global_bytes == 0) return fail("keyvault.flush.global_bytes must be > 0");
    if (a.flush_max_age_secs == 0) return fail("keyvault.flush.max_age_secs must be > 0");
    if (a.flush_parallelism == 0) return fail("keyvault.flush.parallelism must be > 0");
    if (a.flush_max_buckets_per_tick == 0) return fail("keyvault.flush.max_buckets_per_tick must be > 0");
    if (a.flush_min_bucket_rows == 0 && a.flush_min_bucket_bytes == 0) {
        return fail("keyvault.flush.min_bucket_rows or keyvault.flush.min_bucket_bytes must be > 0");
    }
    if (a.flush_sparse_max_age_secs == 0) return fail("keyvault.flush.sparse_max_age_secs must be > 0");
    if (a.max_dirty_entries == 0) return fail("keyvault.dirty.max_entries must be > 0");
    if (a.max_dirty_bytes == 0) return fail("keyvault.dirty.max_bytes must be > 0");
    if (a.max_dirty_buckets == 0) return fail("keyvault.dirty.max_buckets must be > 0");
    if (a.max_dirty_entries_per_bucket == 0) return fail("keyvault.dirty.max_entries_per_bucket must be > 0");
    if (a.max_dirty_bytes_per_bucket == 0) return fail("keyvault.dirty.max_bytes_per_bucket must be > 0");
    const std::pair<std::string_view, double> watermarks[] = {
        {"dirty.flush_watermark", a.dirty_flush_watermark},
        {"dirty.pressure_watermark", a.dirty_pressure_watermark},
        {"dirty.reject_watermark", a.dirty_reject_watermark},
    };
    for (const auto& [key, value] : watermarks) {
        if (!is_watermark(value)) return failf("keyvault.{} must be finite and within (0.0, 1.0]", key);
    }
    if (a.dirty_flush_watermark > a.dirty_pressure_watermark) {
        return fail("keyvault.dirty.flush_watermark must be <= dirty.pressure_watermark");
    }
    if (a.dirty_pressure_watermark > a.dirty_reject_watermark) {
        return fail("keyvault.dirty.pressure_watermark must be <= dirty.reject_watermark");
    }
    if (a.compaction_parallelism == 0) return fail("keyvault.compaction.parallelism must be > 0");
    if (a.compaction_max_buckets_per_tick == 0) return fail("keyvault.compaction.max_buckets_per_tick must be > 0");
    if (a.compaction_max_active_segments == 0) return fail("keyvault.compaction.max_active_segments must be > 0");
    if (a.compaction_max_active_rows == 0) return fail("keyvault.compaction.max_active_rows must be > 0");
    if (a.compaction_max_active_bytes == 0) return fail("keyvault.compaction.max_active_bytes must be > 0");
    if (a.compaction_max_active_age_secs == 0) return fail("keyvault.compaction.max_active_age_secs must be > 0");
    if (a.vacuum_interval_secs == 0) return fail("keyvault.vacuum.interval_secs must be > 0");
    if (a.vacuum_parallelism == 0) return fail("keyvault.vacuum.parallelism must be > 0");
    if (a.vacuum_max_buckets_per_tick == 0) return fail("keyvault.vacuum.max_buckets_per_tick must be > 0");
    if (a.vacuum_orphan_retention_secs == 0) return fail("keyvault.vacuum.orphan_retention_secs must be > 0");
    KV_TRY_VOID(check_overlay("patches", a.patches));
    KV_TRY_VOID(check_overlay("masks", a.masks));
    return {};
}

}  // namespace korvane::keyvault
