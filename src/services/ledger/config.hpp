// The `[ledger]` section: its records as read from the file, the checked form of its schema
// entries, and the effective settings of the `ledger` command (options layered over the section).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/byte_size.hpp"
#include "services/ledger/args.hpp"
#include "platform/base/error.hpp"
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {

// ---- The section as written in the file: every key optional, nothing defaulted yet. The section,
// its sub-tables and its schema entries refuse keys they do not know. ----

struct LedgerFlushConfig {
    std::optional<std::uint64_t> coalesce_rows;
    std::optional<platform::config::ByteSize> coalesce_bytes;
    std::optional<std::uint64_t> max_age_secs;
    std::optional<std::uint64_t> tick_secs;
};
KORVANE_RECORD(LedgerFlushConfig, "LedgerFlushConfig", refuse_unknown,
    KV_FIELD(LedgerFlushConfig, coalesce_rows, as_usize),
    KV_FIELD(LedgerFlushConfig, coalesce_bytes),
    KV_FIELD(LedgerFlushConfig, max_age_secs),
    KV_FIELD(LedgerFlushConfig, tick_secs))

struct LedgerCompactionConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> tick_secs;
    std::optional<std::uint64_t> min_files_per_partition;
    std::optional<platform::config::ByteSize> target_file_bytes;
    std::optional<std::uint64_t> min_idle_secs;
    std::optional<std::uint64_t> max_partitions_per_tick;
    std::optional<std::uint64_t> log_retention_secs;
};
KORVANE_RECORD(LedgerCompactionConfig, "LedgerCompactionConfig", refuse_unknown,
    KV_FIELD(LedgerCompactionConfig, enabled),
    KV_FIELD(LedgerCompactionConfig, tick_secs),
    KV_FIELD(LedgerCompactionConfig, min_files_per_partition, as_usize),
    KV_FIELD(LedgerCompactionConfig, target_file_bytes),
    KV_FIELD(LedgerCompactionConfig, min_idle_secs),
    KV_FIELD(LedgerCompactionConfig, max_partitions_per_tick, as_usize),
    KV_FIELD(LedgerCompactionConfig, log_retention_secs))

struct LedgerVacuumConfig {
    std::optional<bool> enabled;
    std::optional<std::uint64_t> tick_secs;
    std::optional<std::uint64_t> retention_secs;
};
KORVANE_RECORD(LedgerVacuumConfig, "LedgerVacuumConfig", refuse_unknown,
    KV_FIELD(LedgerVacuumConfig, enabled),
    KV_FIELD(LedgerVacuumConfig, tick_secs),
    KV_FIELD(LedgerVacuumConfig, retention_secs))

struct LedgerQuarantineConfig {
    std::optional<bool> enabled;
    std::optional<std::string> root;
    std::optional<bool> include_payload;
    std::optional<platform::config::ByteSize> max_bytes_per_day;
    std::optional<std::uint32_t> retention_days;
};
KORVANE_RECORD(LedgerQuarantineConfig, "LedgerQuarantineConfig", refuse_unknown,
    KV_FIELD(LedgerQuarantineConfig, enabled),
    KV_FIELD(LedgerQuarantineConfig, root),
    KV_FIELD(LedgerQuarantineConfig, include_payload),
    KV_FIELD(LedgerQuarantineConfig, max_bytes_per_day),
    KV_FIELD(LedgerQuarantineConfig, retention_days))

struct LedgerQueryConfig {
    std::optional<std::uint64_t> max_files_scanned_per_query;
    std::optional<std::uint64_t> max_rows_scanned_per_query;
    std::optional<platform::config::ByteSize> max_disk_bytes_scanned_per_query;
    std::optional<std::uint64_t> max_parallel_queries;
    std::optional<std::uint64_t> max_memory_parallel_queries;
    std::optional<std::uint64_t> max_disk_parallel_queries;
    std::optional<std::uint64_t> slot_wait_max_secs;
    std::optional<std::uint64_t> exec_timeout_secs;
    std::optional<std::uint64_t> max_offset;
    std::optional<std::uint64_t> query_memory_mb;
};
KORVANE_RECORD(LedgerQueryConfig, "LedgerQueryConfig", refuse_unknown,
    KV_FIELD(LedgerQueryConfig, max_files_scanned_per_query, as_usize),
    KV_FIELD(LedgerQueryConfig, max_rows_scanned_per_query),
    KV_FIELD(LedgerQueryConfig, max_disk_bytes_scanned_per_query),
    KV_FIELD(LedgerQueryConfig, max_parallel_queries, as_usize),
    KV_FIELD(LedgerQueryConfig, max_memory_parallel_queries, as_usize),
    KV_FIELD(LedgerQueryConfig, max_disk_parallel_queries, as_usize),
    KV_FIELD(LedgerQueryConfig, slot_wait_max_secs),
    KV_FIELD(LedgerQueryConfig, exec_timeout_secs),
    KV_FIELD(LedgerQueryConfig, max_offset, as_usize),
    KV_FIELD(LedgerQueryConfig, query_memory_mb, as_usize))

// One `[[ledger.schemas]]` entry as written.
struct LedgerSchemaConfig {
    std::string id;
    std::string timestamp_field;
    std::vector<std::string> required_fields;
    std::optional<std::string> bucket_key;
    std::vector<std::vector<std::string>> partition_layouts;
    bool require_time_filter = false;
    std::optional<std::uint32_t> retention_days;
    bool strict_timestamp = false;
    std::optional<std::uint64_t> max_event_bytes;
    std::optional<std::string> partition_period;
    std::optional<std::string> partition_order;
    std::map<std::string, std::string> field_types;
};
// In the array form the entry may end early only where a key has an absent value of its own.
KORVANE_RECORD(LedgerSchemaConfig, "LedgerSchemaConfig", refuse_unknown,
    KV_FIELD(LedgerSchemaConfig, id),
    KV_FIELD(LedgerSchemaConfig, timestamp_field),
    KV_FIELD(LedgerSchemaConfig, required_fields, defaulted),
    KV_FIELD(LedgerSchemaConfig, bucket_key, defaulted),
    KV_FIELD(LedgerSchemaConfig, partition_layouts, defaulted),
    KV_FIELD(LedgerSchemaConfig, require_time_filter, defaulted),
    KV_FIELD(LedgerSchemaConfig, retention_days, defaulted),
    KV_FIELD(LedgerSchemaConfig, strict_timestamp, defaulted),
    KV_FIELD(LedgerSchemaConfig, max_event_bytes, as_usize),
    KV_FIELD(LedgerSchemaConfig, partition_period),
    KV_FIELD(LedgerSchemaConfig, partition_order),
    KV_FIELD(LedgerSchemaConfig, field_types, defaulted))

struct LedgerConfig {
    std::optional<std::string> bind;
    std::optional<std::string> data_root;
    std::optional<std::uint32_t> num_buckets;
    std::optional<platform::config::ByteSize> max_body_bytes;
    std::optional<std::uint64_t> default_limit;
    std::optional<std::uint64_t> max_limit;
    std::optional<std::string> svc_token;
    LedgerFlushConfig flush;
    LedgerCompactionConfig compaction;
    LedgerVacuumConfig vacuum;
    LedgerQuarantineConfig quarantine;
    LedgerQueryConfig query;
    std::vector<LedgerSchemaConfig> schemas;
};
KORVANE_RECORD(LedgerConfig, "LedgerConfig", refuse_unknown,
    KV_FIELD(LedgerConfig, bind),
    KV_FIELD(LedgerConfig, data_root),
    KV_FIELD(LedgerConfig, num_buckets),
    KV_FIELD(LedgerConfig, max_body_bytes),
    KV_FIELD(LedgerConfig, default_limit, as_usize),
    KV_FIELD(LedgerConfig, max_limit, as_usize),
    KV_FIELD(LedgerConfig, svc_token),
    KV_FIELD(LedgerConfig, flush, defaulted),
    KV_FIELD(LedgerConfig, compaction, defaulted),
    KV_FIELD(LedgerConfig, vacuum, defaulted),
    KV_FIELD(LedgerConfig, quarantine, defaulted),
    KV_FIELD(LedgerConfig, query, defaulted),
    KV_FIELD(LedgerConfig, schemas, defaulted))

// ---- A schema entry after its checks: what the ledger runs on. ----

enum class PartitionUnit { day, hour, minute, second };

struct PartitionPeriod {
    PartitionUnit unit = PartitionUnit::day;
    std::uint32_t count = 1;

    friend bool operator==(const PartitionPeriod&, const PartitionPeriod&) = default;
};

enum class PartitionOrder { date_bucket, bucket_date };

enum class LedgerFieldType { string, i64, f64, boolean };

inline constexpr std::uint64_t kDefaultMaxEventBytes = 65536;

struct LedgerSchema {
    std::string id;
    std::string timestamp_field;
    std::vector<std::string> required_fields;
    // Never empty: an entry without layouts has one layout without fields.
    std::vector<std::vector<std::string>> partition_layouts;
    std::string bucket_field;
    PartitionPeriod partition_period;
    PartitionOrder partition_order = PartitionOrder::date_bucket;
    std::map<std::string, LedgerFieldType> field_types;
    std::uint64_t max_event_bytes = kDefaultMaxEventBytes;
    bool require_time_filter = false;
    bool strict_timestamp = false;
    std::optional<std::uint32_t> retention_days;
};

// Checks one entry and converts it; the first failing check gives the error.
Result<LedgerSchema> validate_ledger_schema(const LedgerSchemaConfig& entry);

// The directory name of a layout: its fields joined with "_", "all" for none.
std::string layout_dir_name(const std::vector<std::string>& layout);

// The rules behind the schema checks, also usable on their own.
Result<PartitionPeriod> parse_partition_period(std::string_view text);
Result<PartitionOrder> parse_partition_order(std::string_view text);
Result<LedgerFieldType> parse_field_type(std::string_view text);

// ---- Effective settings of the `ledger` command; member initialisers are the built-in defaults. ----

// The quarantine directory under the data root when the section names none.
inline constexpr std::string_view kQuarantineDir = "quarantine";

// Twice the logical processors the system reports, 1 when it reports none.
std::uint64_t default_max_parallel_queries();

struct LedgerFlushSettings {
    std::uint64_t coalesce_rows = 100000;
    std::uint64_t coalesce_bytes = 8388608;
    std::uint64_t max_age_secs = 60;
    std::uint64_t tick_secs = 5;
    // What the buffer holds at most (pending and in-flight rows); ingest beyond it is refused.
    std::uint64_t max_buffer_bytes = 1073741824;
};

struct LedgerCompactionSettings {
    bool enabled = true;
    std::uint64_t tick_secs = 300;
    std::uint64_t min_files_per_partition = 8;
    std::uint64_t target_file_bytes = 134217728;
    std::uint64_t min_idle_secs = 120;
    std::uint64_t max_partitions_per_tick = 4;
    std::uint64_t log_retention_secs = 3600;
};

struct LedgerVacuumSettings {
    bool enabled = false;
    std::uint64_t tick_secs = 3600;
    std::uint64_t retention_secs = 3600;
};

struct LedgerQuarantineSettings {
    bool enabled = true;
    std::filesystem::path root;
    bool include_payload = true;
    std::optional<std::uint64_t> max_bytes_per_day;
    std::optional<std::uint32_t> retention_days;
};

struct LedgerQuerySettings {
    std::uint64_t max_files_scanned_per_query = 10000;
    std::uint64_t max_rows_scanned_per_query = 1000000000;
    std::uint64_t max_disk_bytes_scanned_per_query = 8589934592;
    std::uint64_t max_parallel_queries = default_max_parallel_queries();
    std::optional<std::uint64_t> max_memory_parallel_queries;
    std::optional<std::uint64_t> max_disk_parallel_queries;
    std::uint64_t slot_wait_max_secs = 5;
    std::uint64_t exec_timeout_secs = 30;
    std::uint64_t max_offset = 1000000;
    std::uint64_t query_memory_mb = 1024;
};

struct LedgerSettings {
    std::string bind;
    std::filesystem::path data_root;
    std::uint32_t num_buckets = 0;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t default_limit = 0;
    std::uint64_t max_limit = 0;
    std::optional<std::string> svc_token;
    std::optional<std::filesystem::path> schema_file;
    LedgerFlushSettings flush;
    LedgerCompactionSettings compaction;
    LedgerVacuumSettings vacuum;
    LedgerQuarantineSettings quarantine;
    LedgerQuerySettings query;
    std::vector<LedgerSchema> schemas;

    // The options as parsed; every setting without an option at its built-in default (the
    // quarantine root under the built-in data root).
    static LedgerSettings from_args(const ledger::LedgerArgs& args);
};

// Lays the section under the options: an option still at its built-in default yields to a key the
// file sets; settings without an option come from the file or their defaults; schema entries are
// checked and converted ("ledger: invalid schema config for id `{}`" on the first that fails).
Result<LedgerSettings> apply_ledger_section(LedgerSettings settings, const LedgerConfig& section);

// The checks the ledger runs before it opens its state; the first failing error rule ends them,
// warnings are logged and the checks go on.
Status validate_ledger_settings(const LedgerSettings& settings);

// The same checks handing each warning to `warn` instead of the log.
using WarningSink = std::function<void(std::string_view)>;
Status validate_ledger_settings(const LedgerSettings& settings, const WarningSink& warn);

// Whether a bind address's host (the text before its last colon) is a loopback name.
bool is_loopback_bind(std::string_view bind);

}  // namespace korvane::ledger

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::ledger::LedgerConfig> = "ledger";
