// The records of the ledger's HTTP answers and request bodies: status, maintenance, schema listing
// and quarantine tail. Each is declared once; the writers and the API document read the declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/records/record.hpp"
#include "services/ledger/health.hpp"

namespace korvane::ledger {

// ---- Status ----

struct ServiceVersion {
    std::string service;
    std::uint32_t contract_version = 0;
    std::string binary_version;
    std::string git_sha_short;
    std::string build_time;
};
KORVANE_RECORD(ServiceVersion, "ServiceVersion", skip_unknown,
    KV_FIELD(ServiceVersion, service),
    KV_FIELD(ServiceVersion, contract_version),
    KV_FIELD(ServiceVersion, binary_version),
    KV_FIELD(ServiceVersion, git_sha_short),
    KV_FIELD(ServiceVersion, build_time))

// The ledger's stamp: service "ledger", contract 1, this executable's build identity.
const ServiceVersion& ledger_service_version();

struct BufferGauges {
    std::uint64_t slots = 0;
    std::uint64_t rows = 0;
    std::uint64_t approx_bytes = 0;
};
KORVANE_RECORD(BufferGauges, "BufferGauges", skip_unknown,
    KV_FIELD(BufferGauges, slots),
    KV_FIELD(BufferGauges, rows),
    KV_FIELD(BufferGauges, approx_bytes))

struct SchemaGauge {
    std::string schema;
    std::uint64_t buffered_rows = 0;
    std::uint64_t buffered_bytes = 0;
    std::uint64_t slots = 0;
};
KORVANE_RECORD(SchemaGauge, "SchemaGauge", skip_unknown,
    KV_FIELD(SchemaGauge, schema),
    KV_FIELD(SchemaGauge, buffered_rows),
    KV_FIELD(SchemaGauge, buffered_bytes),
    KV_FIELD(SchemaGauge, slots))

struct DeltaTableGauge {
    std::string schema;
    std::string layout;
    std::int64_t version = -1;
};
KORVANE_RECORD(DeltaTableGauge, "DeltaTableGauge", skip_unknown,
    KV_FIELD(DeltaTableGauge, schema),
    KV_FIELD(DeltaTableGauge, layout),
    KV_FIELD(DeltaTableGauge, version))

struct StatsSnapshot {
    std::optional<ServiceVersion> version;
    std::uint64_t processed = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t flushed_rows = 0;
    std::uint64_t flushed_files = 0;
    std::uint64_t last_flush_ms = 0;
    std::uint64_t vacuum_files_deleted = 0;
    std::uint64_t last_vacuum_ms = 0;
    std::uint64_t ts_fallback_minted = 0;
    std::uint64_t ttl_files_removed = 0;
    std::uint64_t quarantined = 0;
    std::uint64_t quarantine_dropped = 0;
    std::optional<BufferGauges> buffer;
    std::optional<TasksSnapshot> tasks;
    std::optional<std::vector<DeltaTableGauge>> delta_tables;
    std::optional<std::vector<SchemaGauge>> schemas;
};
KORVANE_RECORD(StatsSnapshot, "StatsSnapshot", skip_unknown,
    KV_FIELD(StatsSnapshot, version, skip_if_absent),
    KV_FIELD(StatsSnapshot, processed),
    KV_FIELD(StatsSnapshot, accepted),
    KV_FIELD(StatsSnapshot, rejected),
    KV_FIELD(StatsSnapshot, flushed_rows),
    KV_FIELD(StatsSnapshot, flushed_files),
    KV_FIELD(StatsSnapshot, last_flush_ms),
    KV_FIELD(StatsSnapshot, vacuum_files_deleted),
    KV_FIELD(StatsSnapshot, last_vacuum_ms),
    KV_FIELD(StatsSnapshot, ts_fallback_minted),
    KV_FIELD(StatsSnapshot, ttl_files_removed),
    KV_FIELD(StatsSnapshot, quarantined),
    KV_FIELD(StatsSnapshot, quarantine_dropped),
    KV_FIELD(StatsSnapshot, buffer, skip_if_absent),
    KV_FIELD(StatsSnapshot, tasks, skip_if_absent),
    KV_FIELD(StatsSnapshot, delta_tables, skip_if_absent),
    KV_FIELD(StatsSnapshot, schemas, skip_if_absent))

struct HealthResponse {
    std::string status;
    bool disk_writable = false;
    std::uint64_t buffered_rows = 0;
    std::uint64_t buffered_bytes = 0;
    TasksSnapshot tasks;
};
KORVANE_RECORD(HealthResponse, "HealthResponse", skip_unknown,
    KV_FIELD(HealthResponse, status),
    KV_FIELD(HealthResponse, disk_writable),
    KV_FIELD(HealthResponse, buffered_rows),
    KV_FIELD(HealthResponse, buffered_bytes),
    KV_FIELD(HealthResponse, tasks))

// ---- Maintenance ----

struct FlushResponse {
    std::uint64_t flushed_rows = 0;
    std::uint64_t flushed_files = 0;
};
KORVANE_RECORD(FlushResponse, "FlushResponse", skip_unknown,
    KV_FIELD(FlushResponse, flushed_rows),
    KV_FIELD(FlushResponse, flushed_files))

struct CompactResponse {
    std::uint64_t partitions_compacted = 0;
    std::uint64_t files_merged = 0;
    std::uint64_t files_written = 0;
    std::uint64_t checkpoints_written = 0;
    std::uint64_t log_files_deleted = 0;
};
KORVANE_RECORD(CompactResponse, "CompactResponse", skip_unknown,
    KV_FIELD(CompactResponse, partitions_compacted),
    KV_FIELD(CompactResponse, files_merged),
    KV_FIELD(CompactResponse, files_written),
    KV_FIELD(CompactResponse, checkpoints_written),
    KV_FIELD(CompactResponse, log_files_deleted))

struct VacuumRequest {
    std::optional<std::uint64_t> retention_secs;
    bool dry_run = false;
    bool force = false;
};
KORVANE_RECORD(VacuumRequest, "VacuumRequest", skip_unknown,
    KV_FIELD(VacuumRequest, retention_secs),
    KV_FIELD(VacuumRequest, dry_run, defaulted),
    KV_FIELD(VacuumRequest, force, defaulted))

struct VacuumResponse {
    std::uint64_t tables_visited = 0;
    std::uint64_t tables_failed = 0;
    std::uint64_t files_deleted = 0;
    std::vector<std::string> sample_paths;
    bool dry_run = false;
};
KORVANE_RECORD(VacuumResponse, "VacuumResponse", skip_unknown,
    KV_FIELD(VacuumResponse, tables_visited),
    KV_FIELD(VacuumResponse, tables_failed),
    KV_FIELD(VacuumResponse, files_deleted),
    KV_FIELD(VacuumResponse, sample_paths),
    KV_FIELD(VacuumResponse, dry_run))

struct TtlRequest {
    bool dry_run = false;
};
KORVANE_RECORD(TtlRequest, "TtlRequest", skip_unknown,
    KV_FIELD(TtlRequest, dry_run, defaulted))

struct TtlStats {
    std::uint64_t schemas_swept = 0;
    std::uint64_t tables_visited = 0;
    std::uint64_t tables_failed = 0;
    std::uint64_t partitions_dropped = 0;
    std::uint64_t files_removed = 0;
    bool dry_run = false;
};
KORVANE_RECORD(TtlStats, "TtlStats", skip_unknown,
    KV_FIELD(TtlStats, schemas_swept),
    KV_FIELD(TtlStats, tables_visited),
    KV_FIELD(TtlStats, tables_failed),
    KV_FIELD(TtlStats, partitions_dropped),
    KV_FIELD(TtlStats, files_removed),
    KV_FIELD(TtlStats, dry_run))

// ---- Schemas and quarantine ----

struct SchemaInfo {
    std::string id;
    std::string timestamp_field;
    std::vector<std::string> required_fields;
    std::string bucket_key;
    std::vector<std::vector<std::string>> partition_layouts;
    std::vector<std::string> layout_names;
    bool strict_timestamp = false;
    std::uint64_t max_event_bytes = 0;
    std::string partition_period;
    std::string partition_order;
};
KORVANE_RECORD(SchemaInfo, "SchemaInfo", skip_unknown,
    KV_FIELD(SchemaInfo, id),
    KV_FIELD(SchemaInfo, timestamp_field),
    KV_FIELD(SchemaInfo, required_fields),
    KV_FIELD(SchemaInfo, bucket_key),
    KV_FIELD(SchemaInfo, partition_layouts),
    KV_FIELD(SchemaInfo, layout_names),
    KV_FIELD(SchemaInfo, strict_timestamp),
    KV_FIELD(SchemaInfo, max_event_bytes, as_usize),
    KV_FIELD(SchemaInfo, partition_period),
    KV_FIELD(SchemaInfo, partition_order))

struct SchemaListResponse {
    std::vector<SchemaInfo> schemas;
};
KORVANE_RECORD(SchemaListResponse, "SchemaListResponse", skip_unknown,
    KV_FIELD(SchemaListResponse, schemas))

struct QuarantineTailResponse {
    std::string schema;
    std::vector<platform::json::Value> records;
    std::uint64_t count = 0;
};
KORVANE_RECORD(QuarantineTailResponse, "QuarantineTailResponse", skip_unknown,
    KV_FIELD(QuarantineTailResponse, schema),
    KV_FIELD(QuarantineTailResponse, records),
    KV_FIELD(QuarantineTailResponse, count, as_usize))

struct QuarantineQuery {
    std::optional<std::uint64_t> limit;
};
KORVANE_RECORD(QuarantineQuery, "QuarantineQuery", skip_unknown,
    KV_FIELD(QuarantineQuery, limit))

}  // namespace korvane::ledger
