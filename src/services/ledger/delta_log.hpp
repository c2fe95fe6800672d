// The ledger's Delta tables: our own transaction log in a table directory's `_delta_log/` (JSON
// commits of protocol, metaData, add and remove actions; Parquet checkpoints written by the SQL
// engine; `_last_checkpoint`). One writer per table. Every file goes through the OS seam
// (platform/env), so fault and crash tests can fail or cut any step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {

// ---- Table columns ----

enum class ColumnType { utf8, int64, float64, boolean };

struct TableColumn {
    std::string name;
    ColumnType type = ColumnType::utf8;
    bool nullable = true;
    friend bool operator==(const TableColumn&, const TableColumn&) = default;
};
using TableSchema = std::vector<TableColumn>;

// The Delta schema text of `schema` ({"type":"struct","fields":[...]}) and back.
std::string delta_schema_string(const TableSchema& schema);
Result<TableSchema> parse_delta_schema_string(std::string_view text);

// ---- Actions, as the log writes them ----

struct DeltaProtocol {
    std::int32_t min_reader_version = 1;
    std::int32_t min_writer_version = 2;
};
KORVANE_RECORD(DeltaProtocol, "DeltaProtocol", skip_unknown,
    KV_FIELD_KEY(DeltaProtocol, min_reader_version, "minReaderVersion"),
    KV_FIELD_KEY(DeltaProtocol, min_writer_version, "minWriterVersion"))

struct DeltaFormat {
    std::string provider = "parquet";
    std::map<std::string, std::string> options;
};
KORVANE_RECORD(DeltaFormat, "DeltaFormat", skip_unknown,
    KV_FIELD(DeltaFormat, provider),
    KV_FIELD(DeltaFormat, options, defaulted))

struct DeltaMetadata {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    DeltaFormat format;
    std::string schema_string;
    std::vector<std::string> partition_columns;
    std::map<std::string, std::string> configuration;
    std::optional<std::int64_t> created_time;
};
KORVANE_RECORD(DeltaMetadata, "DeltaMetadata", skip_unknown,
    KV_FIELD(DeltaMetadata, id),
    KV_FIELD(DeltaMetadata, name, skip_if_absent),
    KV_FIELD(DeltaMetadata, description, skip_if_absent),
    KV_FIELD(DeltaMetadata, format),
    KV_FIELD_KEY(DeltaMetadata, schema_string, "schemaString"),
    KV_FIELD_KEY(DeltaMetadata, partition_columns, "partitionColumns", defaulted),
    KV_FIELD(DeltaMetadata, configuration, defaulted),
    KV_FIELD_KEY(DeltaMetadata, created_time, "createdTime", skip_if_absent))

struct AddFile {
    // Relative to the table directory, "/"-separated, not percent-encoded.
    std::string path;
    std::map<std::string, std::string> partition_values;
    std::int64_t size = 0;
    std::int64_t modification_time = 0;
    bool data_change = true;
    std::optional<std::string> stats;
};
KORVANE_RECORD(AddFile, "AddFile", skip_unknown,
    KV_FIELD(AddFile, path),
    KV_FIELD_KEY(AddFile, partition_values, "partitionValues", defaulted),
    KV_FIELD(AddFile, size),
    KV_FIELD_KEY(AddFile, modification_time, "modificationTime"),
    KV_FIELD_KEY(AddFile, data_change, "dataChange"),
    KV_FIELD(AddFile, stats, skip_if_absent))

struct RemoveFile {
    std::string path;
    std::optional<std::int64_t> deletion_timestamp;
    bool data_change = true;
    std::optional<bool> extended_file_metadata;
    std::optional<std::map<std::string, std::string>> partition_values;
    std::optional<std::int64_t> size;
};
KORVANE_RECORD(RemoveFile, "RemoveFile", skip_unknown,
    KV_FIELD(RemoveFile, path),
    KV_FIELD_KEY(RemoveFile, deletion_timestamp, "deletionTimestamp", skip_if_absent),
    KV_FIELD_KEY(RemoveFile, data_change, "dataChange"),
    KV_FIELD_KEY(RemoveFile, extended_file_metadata, "extendedFileMetadata", skip_if_absent),
    KV_FIELD_KEY(RemoveFile, partition_values, "partitionValues", skip_if_absent),
    KV_FIELD(RemoveFile, size, skip_if_absent))

struct CommitInfo {
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> operation;
    std::optional<std::map<std::string, std::string>> operation_parameters;
    std::optional<std::string> engine_info;
};
KORVANE_RECORD(CommitInfo, "CommitInfo", skip_unknown,
    KV_FIELD(CommitInfo, timestamp, skip_if_absent),
    KV_FIELD(CommitInfo, operation, skip_if_absent),
    KV_FIELD_KEY(CommitInfo, operation_parameters, "operationParameters", skip_if_absent),
    KV_FIELD_KEY(CommitInfo, engine_info, "engineInfo", skip_if_absent))

// One line of a commit file: an object with one key naming the action.
struct DeltaAction : std::variant<CommitInfo, DeltaProtocol, DeltaMetadata, AddFile, RemoveFile> {
    using variant::variant;
};
KORVANE_UNION(DeltaAction, "DeltaAction", externally_tagged, "commitInfo", "protocol", "metaData", "add", "remove")

// `_last_checkpoint`.
struct LastCheckpoint {
    std::int64_t version = 0;
    std::int64_t size = 0;
};
KORVANE_RECORD(LastCheckpoint, "LastCheckpoint", skip_unknown,
    KV_FIELD(LastCheckpoint, version),
    KV_FIELD(LastCheckpoint, size))

// ---- Log file names ----

inline constexpr std::string_view kDeltaLogDir = "_delta_log";
inline constexpr std::string_view kLastCheckpointFile = "_last_checkpoint";
std::string commit_file_name(std::int64_t version);
std::string checkpoint_file_name(std::int64_t version);

// ---- A loaded table ----

// The table's state at `version`: what a replay of the log up to that commit gives.
struct DeltaSnapshot {
    std::int64_t version = -1;
    DeltaProtocol protocol;
    DeltaMetadata metadata;
    TableSchema schema;
    // Active files and tombstones, keyed by relative path.
    std::map<std::string, AddFile> files;
    std::map<std::string, RemoveFile> tombstones;
};

// One opened ledger table: its directory and its loaded snapshot. Not thread-safe: users hold the
// table handle's lock.
class LedgerTable {
public:
    LedgerTable(platform::env::Env& env, std::filesystem::path dir, DeltaSnapshot snapshot)
        : env_(&env), dir_(std::move(dir)), snapshot_(std::move(snapshot)) {}

    platform::env::Env& env() const { return *env_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path log_dir() const { return dir_ / kDeltaLogDir; }
    std::int64_t version() const { return snapshot_.version; }
    const DeltaSnapshot& snapshot() const { return snapshot_; }
    DeltaSnapshot& mutable_snapshot() { return snapshot_; }

private:
    platform::env::Env* env_;
    std::filesystem::path dir_;
    DeltaSnapshot snapshot_;
};

// Error code of a commit whose file was renamed into the log before a later step failed: it may be
// part of the table, so callers must not undo the files it names.
inline constexpr std::string_view kCommitLanded = "delta_commit_landed";

// Opens the table in `dir` at its newest version; nothing when the directory holds no committed
// version (no `_delta_log`, or one without commits or checkpoints). A damaged or incomplete log is
// an error, never "nothing".
Result<std::optional<LedgerTable>> load_delta_table(platform::env::Env& env, const std::filesystem::path& dir);

// Writes version 0 (protocol, metaData with `schema`, partition columns `date` then `bucket` and
// `delta.logRetentionDuration`) and loads the table. An existing version 0 is a Conflict.
Result<LedgerTable> create_delta_table(platform::env::Env& env, const std::filesystem::path& dir,
                                       const TableSchema& schema, std::uint64_t log_retention_secs);

// Brings the table up to the newest version in its log.
Status update_delta_table(LedgerTable& table);

// Records `adds` then `removes` as one new version, then updates the table. `new_columns` that the
// table lacks are appended as nullable columns with a metaData action in the same commit.
// Returns the version after the update. Empty input writes nothing. Another writer's version in
// the way is re-read and the commit retried unless it removed a file this one removes (Conflict).
Result<std::int64_t> commit_delta_actions(LedgerTable& table, std::vector<AddFile> adds,
                                          std::vector<RemoveFile> removes, const TableSchema& new_columns = {});

// Writes a Parquet checkpoint of the table's current version (protocol, metaData, every active
// file and every tombstone) and then `_last_checkpoint`. An existing checkpoint of that version
// is kept as it is.
Status write_checkpoint(LedgerTable& table);

// `_last_checkpoint` of a table, nothing when absent.
Result<std::optional<LastCheckpoint>> read_last_checkpoint(platform::env::Env& env, const std::filesystem::path& dir);

// ---- Views for readers ----

struct DeltaFileView {
    std::filesystem::path path;
    std::map<std::string, std::string> partition_values;
    std::optional<std::string> stats;
    std::int64_t size = 0;
};

// Every active file as an absolute local path with the `key=value` pairs along that path.
std::vector<DeltaFileView> active_file_views(const LedgerTable& table);

// Every `key=value` component of `path` split at its first "=", the one nearest the file winning.
std::map<std::string, std::string> partition_values_from_path(std::string_view path);

// "%" and two hex digits become that byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace korvane::ledger
