#include "services/ledger/scan_estimate.hpp"

#include <fmt/format.h>

#include "platform/sql/context.hpp"

namespace korvane::ledger {

namespace async = platform::async;

std::uint64_t parquet_footer_row_count(const std::filesystem::path& path) {
    auto n = platform::sql::local_parquet_row_count(path.string());
    if (!n || *n <= 0) return 0;
    return static_cast<std::uint64_t>(*n);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

PartitionValues slot_partition_values(const SlotKey& key) {
    return {{"date", key.date}, {"bucket", bucket_text(key.bucket)}};
}

namespace {

struct FileCount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t rows = 0;
};

// Counts the files that survive pruning; footers are read for files without statistics.
FileCount count_files(const std::vector<DeltaFileView>& files, const Predicate* predicate) {
    FileCount c;
    for (const auto& f : files) {
        std::optional<FileStats> stats = parse_file_stats(f.stats);
        if (predicate && !predicate->may_match(f.partition_values, stats ? &*stats : nullptr)) continue;
        c.files = saturating_add(c.files, 1);
        c.bytes = saturating_add(c.bytes, f.size > 0 ? static_cast<std::uint64_t>(f.size) : 0);
        std::uint64_t rows = 0;
        if (stats) rows = stats->num_records > 0 ? static_cast<std::uint64_t>(stats->num_records) : 0;
        else rows = parquet_footer_row_count(f.path);
        c.rows = saturating_add(c.rows, rows);
    }
    return c;
}

}  // namespace

async::Task<std::expected<ScanEstimate, LedgerApiError>> scan_estimate(AppState& state, std::string schema_id,
                                                                       std::string layout, const Predicate* predicate,
                                                                       std::optional<std::vector<DeltaFileView>> known_files) {
    std::vector<DeltaFileView> files;
    if (known_files) {
        files = std::move(*known_files);
    } else {
        std::optional<TableHandle> handle;
        std::optional<Error> failure;
        {
            auto r = co_await state.tables.open_delta_table(schema_id, layout);
            if (!r) failure = std::move(r.error());
            else handle = std::move(*r);
        }
        if (failure) co_return std::unexpected(LedgerApiError::internal(std::move(*failure)));
        if (handle) {
            auto guard = co_await (*handle)->mutex.lock();
            files = active_file_views((*handle)->table);
        }
    }

    FileCount counted;
    {
        auto job = [&files, predicate] { return count_files(files, predicate); };
        counted = co_await async::blocking(std::move(job));
    }

    std::uint64_t buffered = 0;
    {
        auto guard = co_await state.buffer.mutex.lock();
        for (const auto& [key, slot] : state.buffer.map) {
            if (key.schema != schema_id || key.layout != layout) continue;
            if (predicate && !predicate->may_match(slot_partition_values(key), nullptr)) continue;
            auto sg = co_await slot->mutex.lock();
            buffered = saturating_add(buffered, slot->compacting.size());
            buffered = saturating_add(buffered, slot->pending.size());
        }
    }

    const auto& q = state.settings().query;
    ScanEstimate e;
    e.scanned_files = counted.files;
    e.scanned_bytes = counted.bytes;
    e.scanned_rows = saturating_add(counted.rows, buffered);
    e.limit_bytes = q.max_disk_bytes_scanned_per_query;
    e.limit_rows = q.max_rows_scanned_per_query;
    e.limit_files = q.max_files_scanned_per_query;
    e.exceeds_limit = e.scanned_bytes > e.limit_bytes || e.scanned_rows > e.limit_rows || e.scanned_files > e.limit_files;
    co_return e;
}

std::expected<void, LedgerApiError> check_scan_limits(const ScanEstimate& e) {
    if (e.scanned_bytes > e.limit_bytes)
        return std::unexpected(LedgerApiError::bad_request(
            fmt::format("query would scan {} bytes, exceeding limit {}", e.scanned_bytes, e.limit_bytes)));
    if (e.scanned_rows > e.limit_rows)
        return std::unexpected(LedgerApiError::bad_request(
            fmt::format("query would scan {} rows, exceeding limit {}", e.scanned_rows, e.limit_rows)));
    if (e.scanned_files > e.limit_files)
        return std::unexpected(LedgerApiError::bad_request(
            fmt::format("query would scan {} files, exceeding limit {}", e.scanned_files, e.limit_files)));
    return {};
}

}  // namespace korvane::ledger
