// The ledger's sink: buffered events as a columnar batch, the batch's Delta statistics, and the
// Parquet part writer (engine output under a temporary name, flushed through the OS seam, renamed
// without replacement, directory flushed) with its names and directories.
#pragma once

#include <atomic>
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
#include "platform/json/json.hpp"
#include "services/ledger/config.hpp"
#include "services/ledger/delta_log.hpp"
#include "services/ledger/tables.hpp"

namespace korvane::ledger {

// ---- Value texts ----

// The shortest text that reads back as `v`: plain between 1e-5 and 1e16 (and zero), with at least
// one digit after the point; exponent form otherwise ("1e+16", "1.5e-7").
std::string ledger_float_text(double v);

// A JSON value as cell text: null "", booleans and numbers as written, strings bare, arrays and
// objects as compact JSON.
std::string json_value_to_text(const platform::json::Value& v);

// The buffer's size estimate of one event.
std::uint64_t estimate_event_bytes(const platform::json::Value& event);

// ---- Record batches ----

struct RecordColumn {
    TableColumn field;
    std::vector<std::uint8_t> valid;
    // Only the vector of the field's type is filled.
    std::vector<std::int64_t> i64;
    std::vector<double> f64;
    std::vector<std::uint8_t> boolean;
    std::vector<std::string> text;
};

struct RecordBatch {
    std::size_t rows = 0;
    std::vector<RecordColumn> columns;  // ascending byte order of names
    TableSchema schema() const;
};

// One column per key over `events` (and the timestamp field), typed by `field_types`, text by
// default; a value that does not fit its column is null.
RecordBatch build_record_batch(const std::vector<platform::json::Value>& events, std::string_view timestamp_field,
                               const std::map<std::string, LedgerFieldType>& field_types);

// ---- Part statistics ----

using StatValue = std::variant<bool, std::int64_t, double, std::string>;

struct ColumnStats {
    std::optional<StatValue> min;
    std::optional<StatValue> max;
    std::int64_t null_count = 0;
};

struct FileStatsAccumulator {
    std::int64_t num_records = 0;
    std::map<std::string, ColumnStats> columns;
};

// Folds one batch into `stats`.
void delta_stats_from_parquet(FileStatsAccumulator& stats, const RecordBatch& batch);

// The add action's `stats` text; nothing when no row was folded in.
std::optional<std::string> column_stats_values(const FileStatsAccumulator& stats);

// ---- The part writer ----

// The schema, layout and partition of one buffer slot.
struct SlotKey {
    std::string schema;
    std::string layout;
    std::string date;
    std::uint32_t bucket = 0;
    PartitionOrder partition_order = PartitionOrder::date_bucket;

    friend bool operator==(const SlotKey&, const SlotKey&) = default;
    friend auto operator<=>(const SlotKey&, const SlotKey&) = default;
};

struct PartWriter {
    PartWriter(platform::env::Env& env, std::filesystem::path root) : env(&env), root(std::move(root)) {}
    platform::env::Env* env;
    std::filesystem::path root;  // <data_root>/parquet
    std::atomic<std::uint64_t> part_seq{0};
};

// The table directory of a slot under the writer's root.
std::filesystem::path slot_table_dir(const std::filesystem::path& root, const SlotKey& key);

// The part's stem: "part-<seq, 8 digits>-<min>-<max>-<uuid>", or without the times when either is absent.
std::string part_stem(std::uint64_t seq, std::optional<std::int64_t> min_ts, std::optional<std::int64_t> max_ts,
                      std::string_view uuid_hex);

// Writes `batch` as `<stem>.parquet.tmp` in the slot's partition directory and flushes it; nothing
// for a batch without rows.
Result<std::optional<StagedPart>> stage_batch(PartWriter& writer, const SlotKey& key, const RecordBatch& batch,
                                              std::optional<std::int64_t> min_ts, std::optional<std::int64_t> max_ts);

// Renames the staged file to its final name, refusing to replace anything, and flushes the directory.
Status commit_staged(PartWriter& writer, const StagedPart& part);

// Moves a published part back to its temporary name (for the start-up sweep) after its commit
// failed, so that no reconcile adopts rows that will be written again.
Status unpublish_staged(PartWriter& writer, const StagedPart& part);

}  // namespace korvane::ledger
