#include "services/ledger/config.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "platform/config/layering.hpp"
#include "platform/text/text.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::ledger {

using platform::text::is_blank;
using platform::text::trim_unicode_ws;
using platform::config::from_section;
using platform::config::layer_section;
using platform::config::under;
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool has_unsafe_char(std::string_view s) {
    if (s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
        s.find('=') != std::string_view::npos || s.find("..") != std::string_view::npos) {
        return true;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Names end up as directory names and columns: refuse what could escape or collide with the layout.
Status check_name(std::string_view label, std::string_view value) {
    const std::string_view trimmed = trim_unicode_ws(value);
    if (trimmed.empty()) return failf("{} must not be empty", label);
    if (trimmed.size() > 64) return failf("{} `{}` exceeds 64 characters", label, value);
    if (has_unsafe_char(trimmed)) {
        return failf("{} `{}` contains an unsafe character (one of `/`, `\\`, `=`, `..`, control)", label, value);
    }
    if (trimmed == "date" || trimmed == "bucket") {
        return failf("{} `{}` is reserved (`date` and `bucket` are owned by the storage layout)", label, value);
    }
    return {};
}

// Start of the last UTF-8 code point of a non-empty text.
std::size_t last_code_point_start(std::string_view s) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

}  // namespace

Result<PartitionPeriod> parse_partition_period(std::string_view text) {
    const std::string_view trimmed = trim_unicode_ws(text);
    const std::string lowered = ascii_lower(trimmed);
    if (lowered.empty() || lowered == "1d" || lowered == "daily") return PartitionPeriod{};

    const std::size_t unit_at = last_code_point_start(trimmed);
    std::string_view number = trimmed.substr(0, unit_at);
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::uint32_t count = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) {
        return failf("invalid partition_period: {}", text);
    }
    if (count == 0) return failf("partition_period must be > 0: {}", text);

    const std::string unit = ascii_lower(trimmed.substr(unit_at));
    if (unit == "h") {
        if (24 % count != 0) return failf("hour partition_period must divide 24: {}", text);
        return PartitionPeriod{PartitionUnit::hour, count};
    }
    if (unit == "m") {
        if (60 % count != 0) return failf("minute partition_period must divide 60: {}", text);
        return PartitionPeriod{PartitionUnit::minute, count};
    }
    if (unit == "s") {
        if (60 % count != 0) return failf("second partition_period must divide 60: {}", text);
        return PartitionPeriod{PartitionUnit::second, count};
    }
    return failf("unknown partition_period unit in {} (expected d/h/m/s)", text);
}

Result<PartitionOrder> parse_partition_order(std::string_view text) {
    const std::string v = ascii_lower(trim_unicode_ws(text));
    if (v.empty() || v == "date_bucket" || v == "date-bucket") return PartitionOrder::date_bucket;
    if (v == "bucket_date" || v == "bucket-date") return PartitionOrder::bucket_date;
    return failf("invalid partition_order: {} (expected date_bucket or bucket_date)", v);
}

Result<LedgerFieldType> parse_field_type(std::string_view text) {
    const std::string v = ascii_lower(trim_unicode_ws(text));
    if (v.empty() || v == "string" || v == "str" || v == "utf8") return LedgerFieldType::string;
    if (v == "i64" || v == "int" || v == "int64" || v == "integer") return LedgerFieldType::i64;
    if (v == "f64" || v == "float" || v == "double" || v == "float64") return LedgerFieldType::f64;
    if (v == "bool" || v == "boolean") return LedgerFieldType::boolean;
    return failf("unsupported field_type '{}' (expected string, i64, f64, or bool)", v);
}

std::string layout_dir_name(const std::vector<std::string>& layout) {
    if (layout.empty()) return "all";
    std::string name;
    for (const auto& field : layout) {
        if (!name.empty()) name += '_';
        name += field;
    }
    return name;
}

Result<LedgerSchema> validate_ledger_schema(const LedgerSchemaConfig& entry) {
    KV_TRY_VOID(check_name("schema id", entry.id));
    KV_TRY_VOID(check_name("timestamp_field", entry.timestamp_field));
    for (const auto& field : entry.required_fields) KV_TRY_VOID(check_name("required_field", field));
    if (entry.bucket_key) KV_TRY_VOID(check_name("bucket_key", *entry.bucket_key));

    LedgerSchema schema;
    schema.partition_layouts = entry.partition_layouts;
    if (schema.partition_layouts.empty()) schema.partition_layouts.emplace_back();
    for (const auto& layout : schema.partition_layouts) {
        for (const auto& field : layout) KV_TRY_VOID(check_name("partition layout field", field));
    }
    std::set<std::string> dirs;
    for (const auto& layout : schema.partition_layouts) {
        std::string dir = layout_dir_name(layout);
        if (!dirs.insert(dir).second) {
            return failf(
                "schema {}: partition_layouts produce duplicate layout directory `{}` (each layout entry must "
                "yield a unique `_`-joined name)",
                entry.id, dir);
        }
    }

    if (entry.bucket_key) {
        schema.bucket_field = *entry.bucket_key;
    } else if (!schema.partition_layouts.front().empty()) {
        schema.bucket_field = schema.partition_layouts.front().front();
    } else {
        schema.bucket_field = entry.timestamp_field;
    }

    if (entry.partition_period) {
        KV_TRY(schema.partition_period,
               with_context(parse_partition_period(*entry.partition_period),
                            [&] { return fmt::format("schema {}: parsing partition_period", entry.id); }));
    }
    if (entry.partition_order) {
        KV_TRY(schema.partition_order,
               with_context(parse_partition_order(*entry.partition_order),
                            [&] { return fmt::format("schema {}: parsing partition_order", entry.id); }));
    }
    for (const auto& [field, type] : entry.field_types) {
        if (field == entry.timestamp_field) {
            return failf(
                "schema {}: field_types must not include the timestamp field '{}' (it is always written as Int64)",
                entry.id, field);
        }
        KV_TRY(auto parsed, with_context(parse_field_type(type), [&] {
                   return fmt::format("schema {}: parsing field_types['{}']", entry.id, field);
               }));
        schema.field_types.emplace(field, parsed);
    }

    schema.id = entry.id;
    schema.timestamp_field = entry.timestamp_field;
    schema.required_fields = entry.required_fields;
    schema.max_event_bytes = entry.max_event_bytes.value_or(kDefaultMaxEventBytes);
    schema.require_time_filter = entry.require_time_filter;
    schema.strict_timestamp = entry.strict_timestamp;
    schema.retention_days = entry.retention_days;
    return schema;
}

std::uint64_t default_max_parallel_queries() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : 2 * static_cast<std::uint64_t>(n);
}

LedgerSettings LedgerSettings::from_args(const ledger::LedgerArgs& args) {
    LedgerSettings s;
    s.bind = args.bind;
    s.data_root = args.data_root;
    s.num_buckets = args.num_buckets;
    s.max_body_bytes = args.max_body_bytes;
    s.default_limit = args.default_limit;
    s.max_limit = args.max_limit;
    s.schema_file = args.schema_file;
    s.quarantine.root = ledger::LedgerArgs{}.data_root / kQuarantineDir;
    return s;
}

Result<LedgerSettings> apply_ledger_section(LedgerSettings s, const LedgerConfig& file) {
    using S = LedgerSettings;
    using C = LedgerConfig;
    // An option still at its built-in default counts as not given.
    layer_section(s, LedgerSettings::from_args({}), file, under(&S::bind, &C::bind), under(&S::data_root, &C::data_root),
                  under(&S::num_buckets, &C::num_buckets), under(&S::max_body_bytes, &C::max_body_bytes),
                  under(&S::default_limit, &C::default_limit), under(&S::max_limit, &C::max_limit));
    if (!s.svc_token && file.svc_token && !is_blank(*file.svc_token)) s.svc_token = *file.svc_token;

    using Fl = LedgerFlushConfig;
    using FlS = LedgerFlushSettings;
    s.flush = from_section<FlS>(file.flush, under(&FlS::coalesce_rows, &Fl::coalesce_rows),
                                under(&FlS::coalesce_bytes, &Fl::coalesce_bytes),
                                under(&FlS::max_age_secs, &Fl::max_age_secs), under(&FlS::tick_secs, &Fl::tick_secs));

    using Co = LedgerCompactionConfig;
    using CoS = LedgerCompactionSettings;
    s.compaction = from_section<CoS>(file.compaction, under(&CoS::enabled, &Co::enabled),
                                     under(&CoS::tick_secs, &Co::tick_secs),
                                     under(&CoS::min_files_per_partition, &Co::min_files_per_partition),
                                     under(&CoS::target_file_bytes, &Co::target_file_bytes),
                                     under(&CoS::min_idle_secs, &Co::min_idle_secs),
                                     under(&CoS::max_partitions_per_tick, &Co::max_partitions_per_tick),
                                     under(&CoS::log_retention_secs, &Co::log_retention_secs));

    using V = LedgerVacuumConfig;
    using VS = LedgerVacuumSettings;
    s.vacuum = from_section<VS>(file.vacuum, under(&VS::enabled, &V::enabled), under(&VS::tick_secs, &V::tick_secs),
                                under(&VS::retention_secs, &V::retention_secs));

    using Q = LedgerQuarantineConfig;
    using QS = LedgerQuarantineSettings;
    s.quarantine = from_section<QS>(file.quarantine, under(&QS::enabled, &Q::enabled),
                                    under(&QS::include_payload, &Q::include_payload),
                                    under(&QS::max_bytes_per_day, &Q::max_bytes_per_day),
                                    under(&QS::retention_days, &Q::retention_days));
    s.quarantine.root = file.quarantine.root ? std::filesystem::path(*file.quarantine.root) : s.data_root / kQuarantineDir;

    using R = LedgerQueryConfig;
    using RS = LedgerQuerySettings;
    s.query = from_section<RS>(file.query, under(&RS::max_files_scanned_per_query, &R::max_files_scanned_per_query),
                               under(&RS::max_rows_scanned_per_query, &R::max_rows_scanned_per_query),
                               under(&RS::max_disk_bytes_scanned_per_query, &R::max_disk_bytes_scanned_per_query),
                               under(&RS::max_parallel_queries, &R::max_parallel_queries),
                               under(&RS::max_memory_parallel_queries, &R::max_memory_parallel_queries),
                               under(&RS::max_disk_parallel_queries, &R::max_disk_parallel_queries),
                               under(&RS::slot_wait_max_secs, &R::slot_wait_max_secs),
                               under(&RS::exec_timeout_secs, &R::exec_timeout_secs),
                               under(&RS::max_offset, &R::max_offset),
                               under(&RS::query_memory_mb, &R::query_memory_mb));

    std::vector<LedgerSchema> schemas;
    schemas.reserve(file.schemas.size());
    for (const auto& entry : file.schemas) {
        KV_TRY(auto schema, with_context(validate_ledger_schema(entry), [&] {
                   return fmt::format("ledger: invalid schema config for id `{}`", entry.id);
               }));
        schemas.push_back(std::move(schema));
    }
    s.schemas = std::move(schemas);
    return s;
}

bool is_loopback_bind(std::string_view bind) {
    const auto colon = bind.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = bind.substr(0, colon);
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

Status validate_ledger_settings(const LedgerSettings& s, const WarningSink& warn) {
    if (s.num_buckets == 0) return fail("num_buckets must be > 0");
    if (s.schemas.empty()) {
        return fail(
            "no schemas configured; declare at least one [[ledger.schemas]] entry in the TOML config or via "
            "--schema-file");
    }
    {
        std::set<std::string_view> ids;
        for (const auto& schema : s.schemas) {
            if (!ids.insert(schema.id).second) return failf("duplicate schema id: {}", schema.id);
        }
    }
    if (s.vacuum.enabled) {
        if (s.vacuum.tick_secs == 0) return fail("ledger.vacuum.tick_secs must be > 0 when vacuum is enabled");
        if (s.vacuum.retention_secs < 60) {
            return fail(
                "ledger.vacuum.retention_secs must be >= 60s — sub-minute retention will corrupt in-flight reads "
                "under any realistic slot_wait + scan timing");
        }
        if (s.vacuum.retention_secs < s.vacuum.tick_secs) {
            warn("ledger.vacuum.tick_secs > retention_secs: most ticks will find no eligible tombstones and waste a "
                 "listing call");
        }
    }
    if (s.max_limit == 0) return fail("ledger.max_limit must be > 0 (0 would clamp every /rows response to no rows)");
    if (s.max_limit < s.default_limit) {
        return failf("ledger.default_limit ({}) must be <= max_limit ({})", s.default_limit, s.max_limit);
    }
    if (s.query.query_memory_mb < 64) {
        return fail(
            "ledger.query.query_memory_mb must be >= 64 (MiB) — the shared query memory pool needs working room "
            "for scans, sorts and aggregations");
    }
    for (const auto& schema : s.schemas) {
        if (schema.retention_days && *schema.retention_days == 0) {
            return failf(
                "schema {}: retention_days must be >= 1 when set — 0 would drop TODAY's partitions on the first "
                "sweep (unset it to keep data forever)",
                schema.id);
        }
    }
    if (s.quarantine.retention_days && *s.quarantine.retention_days == 0) {
        return fail(
            "ledger.quarantine.retention_days must be >= 1 when set — 0 would delete today's rejects the moment "
            "the sweep runs (unset it to keep forever)");
    }
    if (s.quarantine.max_bytes_per_day && *s.quarantine.max_bytes_per_day == 0) {
        return fail(
            "ledger.quarantine.max_bytes_per_day must be > 0 when set — 0 silently drops every quarantine record "
            "(use enabled = false to disable capture explicitly)");
    }
    if (s.compaction.max_partitions_per_tick == 0) {
        return fail(
            "ledger.compaction.max_partitions_per_tick must be > 0 — 0 silently disables every compaction pass, "
            "including the manual POST /ledger/compact");
    }
    if (s.compaction.enabled) {
        const std::uint64_t floor = saturating_mul(s.compaction.tick_secs, 10);
        if (s.compaction.log_retention_secs < floor) {
            return failf(
                "ledger.compaction.log_retention_secs ({}) must be >= 10 x tick_secs ({}): shorter retention can "
                "delete the Delta commit holding a compaction's Remove actions and silently DUPLICATE rows on "
                "read (see the ledger documentation on compaction and log retention)",
                s.compaction.log_retention_secs, floor);
        }
        if (s.compaction.min_idle_secs < s.flush.max_age_secs) {
            warn("ledger.compaction.min_idle_secs < flush.max_age_secs: the background compactor may never find an "
                 "idle partition under steady ingest (manual compact bypasses the gate)");
        }
    }
    if (!s.svc_token && !is_loopback_bind(s.bind)) {
        warn("ledger bound beyond loopback WITHOUT [ledger].svc_token — every route (including destructive "
             "flush/compact/vacuum) is open to the network");
    }
    return {};
}

Status validate_ledger_settings(const LedgerSettings& settings) {
    return validate_ledger_settings(settings,
                                    [](std::string_view message) { logging::warn("korvane::ledger", message); });
}

}  // namespace korvane::ledger
