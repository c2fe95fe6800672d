// The rows query: one page of a schema's events under one partition layout, from the Parquet files
// of the layout's Delta table and the rows still buffered, filtered, ordered by the schema's
// timestamp and cut by limit and offset. Also the layout resolution every ledger read starts with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/records/record.hpp"
#include "services/ledger/api_error.hpp"
#include "services/ledger/delta_log.hpp"
#include "services/ledger/filter.hpp"
#include "services/ledger/scan_estimate.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

struct RowsRequest {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> index;
    std::optional<std::string> filter;
};
KORVANE_RECORD(RowsRequest, "RowsRequest", skip_unknown,
    KV_FIELD(RowsRequest, limit, skip_if_absent),
    KV_FIELD(RowsRequest, offset, skip_if_absent),
    KV_FIELD(RowsRequest, index, skip_if_absent),
    KV_FIELD(RowsRequest, filter, skip_if_absent))

struct RowsResponse {
    std::string schema;
    std::string layout;
    std::uint64_t rows_returned = 0;
    std::uint64_t from_disk = 0;
    std::uint64_t from_buffer = 0;
    std::uint64_t files_scanned = 0;
    std::string slot_kind;
    std::uint64_t slot_wait_ms = 0;
    std::uint64_t elapsed_ms = 0;
    platform::json::Value rows = platform::json::Value::array();
};
KORVANE_RECORD(RowsResponse, "RowsResponse", skip_unknown,
    KV_FIELD(RowsResponse, schema),
    KV_FIELD(RowsResponse, layout),
    KV_FIELD(RowsResponse, rows_returned),
    KV_FIELD(RowsResponse, from_disk),
    KV_FIELD(RowsResponse, from_buffer),
    KV_FIELD(RowsResponse, files_scanned),
    KV_FIELD(RowsResponse, slot_kind),
    KV_FIELD(RowsResponse, slot_wait_ms),
    KV_FIELD(RowsResponse, elapsed_ms),
    KV_FIELD(RowsResponse, rows))

// The layout a read names with `index`: required (and one of the names) when the schema has two or
// more layouts; otherwise the only one, or "all".
std::expected<std::string, LedgerApiError> resolve_index(const LedgerSchema& schema, const std::optional<std::string>& index);

// Which end of the timestamp order a page starts from.
enum class RowOrder { oldest_first, newest_first };

// A copy of one buffer slot's rows: those a flush is writing, then those waiting.
struct SlotSnapshot {
    SlotKey key;
    std::vector<platform::json::Value> rows;
};

struct QueryOutput {
    std::vector<platform::json::Value> rows;
    // Rows the file tables and the buffer tables gave, each table at most limit + offset, before
    // the page was cut.
    std::uint64_t from_disk = 0;
    std::uint64_t from_buffer = 0;
    // Files left after pruning.
    std::uint64_t files_scanned = 0;
};

// Runs one rows query over the given files (of a table whose declared columns are `columns`) and
// slot copies. Rows are ordered by the timestamp key (rows without a usable one first), then
// files before the buffer, then file name and row number (slot and position), so that pages of
// the same data never repeat or skip a row. One deadline of `exec_timeout_secs` covers the whole
// query; passing it answers Overloaded.
platform::async::Task<std::expected<QueryOutput, LedgerApiError>> execute_query(
    AppState& state, const LedgerSchema& schema, const Predicate* predicate, std::uint64_t limit, std::uint64_t offset,
    std::vector<SlotSnapshot> slots, std::vector<DeltaFileView> files, TableSchema columns,
    RowOrder order = RowOrder::oldest_first);

// The whole rows request: schema, layout, limits, filter and time-filter rule, estimate and caps,
// an admission permit, the buffer and file snapshots taken together, the query and the response.
platform::async::Task<std::expected<RowsResponse, LedgerApiError>> query_rows(
    std::shared_ptr<AppState> state, std::string schema_id, RowsRequest request, RowOrder order = RowOrder::oldest_first);

// The read of the pipeline's embedded ledger: the newest matching rows of the schema's only layout,
// newest first, at least one and at most `max_limit`. Failures read "ledger query failed: " and the
// request error's debug form.
platform::async::Task<Result<std::vector<platform::json::Value>>> pipeline_ledger_query(
    std::shared_ptr<AppState> state, std::string schema_id, std::optional<std::string> filter, std::uint64_t limit);

}  // namespace korvane::ledger
