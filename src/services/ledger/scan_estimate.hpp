// What a rows query of one schema and layout would scan, decided from the Delta log and the
// buffer alone (a file's footer is read only when its add action has no usable statistics), with
// the configured caps and whether any would be exceeded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/records/record.hpp"
#include "services/ledger/api_error.hpp"
#include "services/ledger/delta_log.hpp"
#include "services/ledger/filter.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

struct ScanEstimate {
    std::uint64_t scanned_bytes = 0;
    std::uint64_t scanned_files = 0;
    std::uint64_t scanned_rows = 0;
    std::uint64_t limit_bytes = 0;
    std::uint64_t limit_rows = 0;
    std::uint64_t limit_files = 0;
    bool exceeds_limit = false;
};
KORVANE_RECORD(ScanEstimate, "ScanEstimate", skip_unknown,
    KV_FIELD(ScanEstimate, scanned_bytes),
    KV_FIELD(ScanEstimate, scanned_files, as_usize),
    KV_FIELD(ScanEstimate, scanned_rows),
    KV_FIELD(ScanEstimate, limit_bytes),
    KV_FIELD(ScanEstimate, limit_rows),
    KV_FIELD(ScanEstimate, limit_files, as_usize),
    KV_FIELD(ScanEstimate, exceeds_limit))

// The row count in a Parquet file's footer; 0 when the file or its footer cannot be read.
std::uint64_t parquet_footer_row_count(const std::filesystem::path& path);

// The partition values of a buffer slot, as the files flushed from it carry them: `date` the
// period text, `bucket` zero-padded to at least four digits.
PartitionValues slot_partition_values(const SlotKey& key);

// Saturating at the largest unsigned 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The estimate of a rows query. With `known_files` those files are counted; without, the table's
// active files are listed (no table: none). Buffered rows of the same schema and layout count
// as rows only.
platform::async::Task<std::expected<ScanEstimate, LedgerApiError>> scan_estimate(
    AppState& state, std::string schema_id, std::string layout, const Predicate* predicate,
    std::optional<std::vector<DeltaFileView>> known_files = std::nullopt);

// Refuses an estimate above a cap, bytes first, then rows, then files.
std::expected<void, LedgerApiError> check_scan_limits(const ScanEstimate& estimate);

}  // namespace korvane::ledger
