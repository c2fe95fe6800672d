#include "services/keyvault/command.hpp"

#include "platform/config/options.hpp"

#include "platform/cli/option_set.hpp"

#include <cstdlib>
#include <limits>

namespace korvane::keyvault {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using platform::cli::try_parse_command_args;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueError;
using platform::cli::ValueParser;

namespace {

constexpr std::string_view kProgram = "korvane keyvault";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_decimal_float(std::string_view t) {
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

ValueParser float_parser() {
    // The value travels as its text; the record reader converts it.
    return ValueParser::custom_reader([](std::string_view t) -> std::expected<platform::cli::Value, ValueError> {
        KV_TRY(double v, read_float(t));
        (void)v;
        return platform::cli::Value(std::string(t));
    });
}

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string flag_text(bool v) { return v ? "true" : "false"; }

// Options with the field's name, value name and `KORVANE_KEYVAULT_<FIELD>` variable.
Arg kv_option(std::string id, std::string_view def, ValueParser parser = ValueParser::text()) {
    std::string env = "KORVANE_KEYVAULT_" + Arg::option(id).value_name;
    return Arg::option(std::move(id)).env_var(std::move(env)).default_(std::string(def)).kind(std::move(parser));
}
Arg kv_u64(std::string id, std::uint64_t def) { return kv_option(std::move(id), num(def), ValueParser::u64()); }
Arg kv_flag(std::string id, bool def) {
    std::string env = "KORVANE_KEYVAULT_" + Arg::option(id).value_name;
    return Arg::flag(std::move(id)).env_var(std::move(env)).default_(flag_text(def));
}

Result<double> get_float(const Matches& m, std::string_view id) {
    KV_TRY(std::string text, m.get_required<std::string>(id));
    auto v = read_float(text);
    if (!v) return failf("Mismatch between definition and access of `{}`. Not a float: {}", id, text);
    return *v;
}

}  // namespace

std::expected<double, ValueError> read_float(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (ascii_iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (!is_decimal_float(t)) {
        ValueError e;
        e.reason = "invalid float literal";
        return std::unexpected(std::move(e));
    }
    std::string s(text);
    return std::strtod(s.c_str(), nullptr);
}

Command keyvault_command() {
    const KeyVaultArgs d;  // the built-in defaults
    Command cmd(std::string{kProgram});
    cmd.about = "Serve massive bucketed Parquet datasets as a generic keyed lookup store.";
    cmd.arg(kv_option("bind", d.bind))
        .arg(kv_option("data_root", d.data_root.native(), ValueParser::path()))
        .arg(kv_option("bucket_count", num(d.bucket_count), ValueParser::ranged(0, 4294967295LL)))
        .arg(kv_option("bucket_dir_template", d.bucket_dir_template))
        .arg(kv_option("bucket_file_glob", d.bucket_file_glob))
        .arg(kv_flag("writer_lock_unsafe_override", d.writer_lock_unsafe_override))
        .arg(kv_u64("recovery_stale_tmp_secs", d.recovery_stale_tmp_secs))
        .arg(kv_option("key_column", d.key_column))
        .arg(kv_option("key_hash", d.key_hash))
        .arg(kv_option("key_normalization", d.key_normalization))
        .arg(kv_flag("cache_enabled", d.cache_enabled))
        .arg(kv_u64("cache_ttl_secs", d.cache_ttl_secs))
        .arg(kv_u64("cache_max_capacity", d.cache_max_capacity))
        .arg(kv_u64("cache_max_bytes", d.cache_max_bytes))
        .arg(kv_flag("flush_enabled", d.flush_enabled))
        .arg(kv_u64("flush_interval_secs", d.flush_interval_secs))
        .arg(kv_u64("flush_global_rows", d.flush_global_rows))
        .arg(kv_u64("flush_global_bytes", d.flush_global_bytes))
        .arg(kv_u64("flush_max_age_secs", d.flush_max_age_secs))
        .arg(kv_u64("flush_parallelism", d.flush_parallelism))
        .arg(kv_u64("flush_max_buckets_per_tick", d.flush_max_buckets_per_tick))
        .arg(kv_u64("flush_min_bucket_rows", d.flush_min_bucket_rows)
                 .with_help("Sparse flush batching: a routine flush pass only writes a bucket once it holds at least "
                            "this many dirty rows (or `min_bucket_bytes` / `sparse_max_age_secs` triggers). Pressure "
                            "bypasses batching"))
        .arg(kv_u64("flush_min_bucket_bytes", d.flush_min_bucket_bytes))
        .arg(kv_u64("flush_sparse_max_age_secs", d.flush_sparse_max_age_secs)
                 .with_help("A bucket below both batch minimums still flushes once its oldest dirty row is this old, "
                            "bounding RAM-only exposure for sparse keys"))
        .arg(kv_u64("max_dirty_entries", d.max_dirty_entries))
        .arg(kv_u64("max_dirty_bytes", d.max_dirty_bytes))
        .arg(kv_u64("max_dirty_buckets", d.max_dirty_buckets))
        .arg(kv_u64("max_dirty_entries_per_bucket", d.max_dirty_entries_per_bucket))
        .arg(kv_u64("max_dirty_bytes_per_bucket", d.max_dirty_bytes_per_bucket))
        .arg(kv_option("dirty_flush_watermark", "0.6", float_parser()))
        .arg(kv_option("dirty_pressure_watermark", "0.8", float_parser()))
        .arg(kv_option("dirty_reject_watermark", "0.9", float_parser()))
        .arg(kv_flag("dirty_reject_flush_attempt", d.dirty_reject_flush_attempt)
                 .with_help("When a write would cross the reject watermark, run one bounded flush pass first and "
                            "re-check before returning 429"))
        .arg(kv_flag("compaction_enabled", d.compaction_enabled))
        .arg(kv_u64("compaction_interval_secs", d.compaction_interval_secs))
        .arg(kv_u64("compaction_parallelism", d.compaction_parallelism))
        .arg(kv_u64("compaction_max_buckets_per_tick", d.compaction_max_buckets_per_tick))
        .arg(kv_u64("compaction_max_active_segments", d.compaction_max_active_segments))
        .arg(kv_u64("compaction_max_active_rows", d.compaction_max_active_rows))
        .arg(kv_u64("compaction_max_active_bytes", d.compaction_max_active_bytes))
        .arg(kv_u64("compaction_max_active_age_secs", d.compaction_max_active_age_secs))
        .arg(kv_flag("vacuum_enabled", d.vacuum_enabled))
        .arg(kv_u64("vacuum_interval_secs", d.vacuum_interval_secs))
        .arg(kv_u64("vacuum_retention_secs", d.vacuum_retention_secs))
        .arg(kv_u64("vacuum_parallelism", d.vacuum_parallelism))
        .arg(kv_u64("vacuum_max_buckets_per_tick", d.vacuum_max_buckets_per_tick))
        .arg(kv_u64("vacuum_orphan_retention_secs", d.vacuum_orphan_retention_secs))
        .arg(kv_u64("vacuum_keep_manifests", d.vacuum_keep_manifests)
                 .with_help("Keep the newest N `_kv/manifest-*.json` history files per bucket (the manifest named by "
                            "`_kv/CURRENT` is always protected). 0 disables manifest-history pruning"));
    ArgGroup g{.id = "Config", .members = {}, .multiple = true, .required = false};
    for (const Arg& a : cmd.args) g.members.push_back(a.id);
    cmd.group(std::move(g));
    return cmd;
}

Result<KeyVaultArgs> read_keyvault_args(const Matches& m) {
    KeyVaultArgs k;
    KV_TRY(k.bind, m.get_required<std::string>("bind"));
    KV_TRY(std::string data_root, m.get_required<std::string>("data_root"));
    k.data_root = data_root;
    KV_TRY(std::int64_t buckets, m.get_required<std::int64_t>("bucket_count"));
    k.bucket_count = static_cast<std::uint32_t>(buckets);
    KV_TRY_VOID(read_options(m, k, KV_OPTION(KeyVaultArgs, bucket_dir_template),
                             KV_OPTION(KeyVaultArgs, bucket_file_glob),
                             KV_OPTION(KeyVaultArgs, writer_lock_unsafe_override),
                             KV_OPTION(KeyVaultArgs, recovery_stale_tmp_secs), KV_OPTION(KeyVaultArgs, key_column),
                             KV_OPTION(KeyVaultArgs, key_hash), KV_OPTION(KeyVaultArgs, key_normalization),
                             KV_OPTION(KeyVaultArgs, cache_enabled), KV_OPTION(KeyVaultArgs, cache_ttl_secs),
                             KV_OPTION(KeyVaultArgs, cache_max_capacity), KV_OPTION(KeyVaultArgs, cache_max_bytes),
                             KV_OPTION(KeyVaultArgs, flush_enabled), KV_OPTION(KeyVaultArgs, flush_interval_secs),
                             KV_OPTION(KeyVaultArgs, flush_global_rows), KV_OPTION(KeyVaultArgs, flush_global_bytes),
                             KV_OPTION(KeyVaultArgs, flush_max_age_secs), KV_OPTION(KeyVaultArgs, flush_parallelism),
                             KV_OPTION(KeyVaultArgs, flush_max_buckets_per_tick),
                             KV_OPTION(KeyVaultArgs, flush_min_bucket_rows),
                             KV_OPTION(KeyVaultArgs, flush_min_bucket_bytes),
                             KV_OPTION(KeyVaultArgs, flush_sparse_max_age_secs),
                             KV_OPTION(KeyVaultArgs, max_dirty_entries), KV_OPTION(KeyVaultArgs, max_dirty_bytes),
                             KV_OPTION(KeyVaultArgs, max_dirty_buckets),
                             KV_OPTION(KeyVaultArgs, max_dirty_entries_per_bucket),
                             KV_OPTION(KeyVaultArgs, max_dirty_bytes_per_bucket)));
    KV_TRY(k.dirty_flush_watermark, get_float(m, "dirty_flush_watermark"));
    KV_TRY(k.dirty_pressure_watermark, get_float(m, "dirty_pressure_watermark"));
    KV_TRY(k.dirty_reject_watermark, get_float(m, "dirty_reject_watermark"));
    KV_TRY_VOID(read_options(m, k, KV_OPTION(KeyVaultArgs, dirty_reject_flush_attempt),
                             KV_OPTION(KeyVaultArgs, compaction_enabled),
                             KV_OPTION(KeyVaultArgs, compaction_interval_secs),
                             KV_OPTION(KeyVaultArgs, compaction_parallelism),
                             KV_OPTION(KeyVaultArgs, compaction_max_buckets_per_tick),
                             KV_OPTION(KeyVaultArgs, compaction_max_active_segments),
                             KV_OPTION(KeyVaultArgs, compaction_max_active_rows),
                             KV_OPTION(KeyVaultArgs, compaction_max_active_bytes),
                             KV_OPTION(KeyVaultArgs, compaction_max_active_age_secs),
                             KV_OPTION(KeyVaultArgs, vacuum_enabled), KV_OPTION(KeyVaultArgs, vacuum_interval_secs),
                             KV_OPTION(KeyVaultArgs, vacuum_retention_secs),
                             KV_OPTION(KeyVaultArgs, vacuum_parallelism),
                             KV_OPTION(KeyVaultArgs, vacuum_max_buckets_per_tick),
                             KV_OPTION(KeyVaultArgs, vacuum_orphan_retention_secs),
                             KV_OPTION(KeyVaultArgs, vacuum_keep_manifests)));
    // patches, masks and svc_token keep their defaults: only the section sets them.
    return k;
}

std::expected<KeyVaultArgs, platform::cli::Exit> try_parse_keyvault_args(std::span<const std::string> words,
                                                                         const platform::cli::EnvLookup& env) {
    return try_parse_command_args<KeyVaultArgs>(keyvault_command, read_keyvault_args, words, env);
}

KeyVaultArgs parse_keyvault_args(std::span<const std::string> words, const KeyVaultConfig& section) {
    return apply_keyvault_config(parse_or_exit(try_parse_keyvault_args(words)), section);
}

}  // namespace korvane::keyvault
