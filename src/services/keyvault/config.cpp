#include "services/keyvault/config.hpp"

#include <cmath>
#include <utility>

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"

namespace korvane::keyvault {

using platform::text::is_blank;
using platform::text::trim_unicode_ws;
using platform::config::from_section;
using platform::config::layer_section;
using platform::config::under;
using platform::config::whenever_set;
namespace {

using A = keyvault::KeyVaultArgs;

keyvault::KeyVaultOverlaySettings overlay_from(const KeyVaultOverlayConfig& file) {
    using O = keyvault::KeyVaultOverlaySettings;
    using F = KeyVaultOverlayConfig;
    return from_section<O>(file, under(&O::enabled, &F::enabled), under(&O::uri, &F::uri),
                  under(&O::key_column, &F::key_column), under(&O::poll_secs, &F::poll_secs),
                  under(&O::file_glob, &F::file_glob), under(&O::aws_region, &F::aws_region),
                  under(&O::aws_profile, &F::aws_profile),
                           under(&O::gcp_service_account, &F::gcp_service_account));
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
    using C = KeyVaultConfig;
    layer_section(a, f, under(&A::bind, &C::bind), under(&A::data_root, &C::data_root),
                  under(&A::bucket_count, &C::bucket_count),
                  under(&A::bucket_dir_template, &C::bucket_dir_template),
                  under(&A::bucket_file_glob, &C::bucket_file_glob),
                  under(&A::recovery_stale_tmp_secs, &C::recovery_stale_tmp_secs));
    // OR: the file can switch on what the option left off, never the reverse.
    if (!a.writer_lock_unsafe_override && f.writer_lock_unsafe_override.value_or(false)) {
        a.writer_lock_unsafe_override = true;
    }

    if (is_blank(a.key_column)) a.key_column = f.key.column.value_or(std::string());
    using K = KeyVaultKeyConfig;
    layer_section(a, f.key, under(&A::key_hash, &K::hash), under(&A::key_normalization, &K::normalization));

    if (!a.cache_enabled && f.cache.enabled.value_or(false)) a.cache_enabled = true;
    using Ca = KeyVaultCacheConfig;
    layer_section(a, f.cache, under(&A::cache_ttl_secs, &Ca::ttl_secs),
                  under(&A::cache_max_capacity, &Ca::max_capacity), under(&A::cache_max_bytes, &Ca::max_bytes));

    // T: the file can switch off what the option left on.
    if (a.flush_enabled && f.flush.enabled) a.flush_enabled = *f.flush.enabled;
    using Fl = KeyVaultFlushConfig;
    layer_section(a, f.flush, under(&A::flush_interval_secs, &Fl::interval_secs),
                  under(&A::flush_global_rows, &Fl::global_rows), under(&A::flush_global_bytes, &Fl::global_bytes),
                  under(&A::flush_max_age_secs, &Fl::max_age_secs), under(&A::flush_parallelism, &Fl::parallelism),
                  under(&A::flush_max_buckets_per_tick, &Fl::max_buckets_per_tick),
                  under(&A::flush_min_bucket_rows, &Fl::min_bucket_rows),
                  under(&A::flush_min_bucket_bytes, &Fl::min_bucket_bytes),
                  under(&A::flush_sparse_max_age_secs, &Fl::sparse_max_age_secs));

    using D = KeyVaultDirtyConfig;
    layer_section(a, f.dirty, under(&A::max_dirty_entries, &D::max_entries),
                  under(&A::max_dirty_bytes, &D::max_bytes), under(&A::max_dirty_buckets, &D::max_buckets),
                  under(&A::max_dirty_entries_per_bucket, &D::max_entries_per_bucket),
                  under(&A::max_dirty_bytes_per_bucket, &D::max_bytes_per_bucket),
                  under(&A::dirty_flush_watermark, &D::flush_watermark),
                  under(&A::dirty_pressure_watermark, &D::pressure_watermark),
                  under(&A::dirty_reject_watermark, &D::reject_watermark));
    if (a.dirty_reject_flush_attempt && f.dirty.reject_flush_attempt) {
        a.dirty_reject_flush_attempt = *f.dirty.reject_flush_attempt;
    }

    // F: the file decides whenever it says anything.
    using Co = KeyVaultCompactionConfig;
    layer_section(a, f.compaction, under(&A::compaction_enabled, &Co::enabled, whenever_set),
                  under(&A::compaction_interval_secs, &Co::interval_secs),
                  under(&A::compaction_parallelism, &Co::parallelism),
                  under(&A::compaction_max_buckets_per_tick, &Co::max_buckets_per_tick),
                  under(&A::compaction_max_active_segments, &Co::max_active_segments),
                  under(&A::compaction_max_active_rows, &Co::max_active_rows),
                  under(&A::compaction_max_active_bytes, &Co::max_active_bytes),
                  under(&A::compaction_max_active_age_secs, &Co::max_active_age_secs));

    using V = KeyVaultVacuumConfig;
    layer_section(a, f.vacuum, under(&A::vacuum_enabled, &V::enabled, whenever_set),
                  under(&A::vacuum_interval_secs, &V::interval_secs),
                  under(&A::vacuum_retention_secs, &V::retention_secs),
                  under(&A::vacuum_parallelism, &V::parallelism),
                  under(&A::vacuum_max_buckets_per_tick, &V::max_buckets_per_tick),
                  under(&A::vacuum_orphan_retention_secs, &V::orphan_retention_secs),
                  under(&A::vacuum_keep_manifests, &V::keep_manifests));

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
