// Page assembly: the engine's result chunks as a columnar page of cells in the one JSON cell encoding
// every grid answer shares; and facts about a Parquet file read from its footer alone (its row count,
// and whether its row-id column provably holds exactly the positions 0 to n - 1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <string>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/records/record.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::browse {

namespace json = platform::json;

struct ScanInfo {
    std::uint64_t files_considered = 0;
    std::uint64_t row_budget = 0;
    bool cap_applied = false;
};
KORVANE_RECORD(ScanInfo, "ScanInfo", skip_unknown, KV_FIELD(ScanInfo, files_considered), KV_FIELD(ScanInfo, row_budget),
               KV_FIELD(ScanInfo, cap_applied))

// Column-major: `columns[i]` holds the cells of `headers[i]`, all lists of one length. Only written.
struct TablePage {
    std::vector<std::string> headers;
    std::vector<std::vector<json::Value>> columns;
    std::uint64_t next_offset = 0;  // the first row's offset plus the rows on the page
    std::optional<std::string> notice;
    std::optional<ScanInfo> scan_info;
};
KORVANE_RECORD(TablePage, "TablePage", skip_unknown,
    KV_FIELD(TablePage, headers),
    KV_FIELD(TablePage, columns),
    KV_FIELD(TablePage, next_offset),
    KV_FIELD(TablePage, notice, skip_if_absent),
    KV_FIELD(TablePage, scan_info, skip_if_absent))

// The page of `chunks` (which share the columns `names`) whose first row is at `offset` of the whole
// result. With no chunks the page has no headers.
TablePage page_from_chunks(const std::vector<std::string>& names, const std::vector<platform::sql::DataChunk>& chunks, std::uint64_t offset);

// Appends the cells at rows 0 to count - 1 of one engine vector, encoded by its column type:
// booleans, 32- and 64-bit integers (signed and unsigned) and doubles as JSON numbers (non-finite:
// null), floats widened to double, text as strings, lists as arrays, the untyped null as "" and
// every other type as its display text.
void append_vector_cells(std::vector<json::Value>& out, duckdb_vector vector, std::size_t count);

// The footer's row count (0 when it records a negative one); nothing when the footer cannot be read.
std::optional<std::uint64_t> parquet_file_row_count(platform::env::Env& os, const std::filesystem::path& path);

// True when the footer statistics prove that the 64-bit integer column `name` holds exactly 0 to
// n - 1 in a file of n rows: every row group has the column with exact minimum and maximum and no
// nulls, the value counts add up to n, the smallest minimum is 0 and the largest maximum n - 1. Any
// doubt, or a footer that cannot be read, answers false; an empty file answers true.
bool rid_column_is_dense(platform::env::Env& os, const std::filesystem::path& path, std::string_view name);

}  // namespace korvane::browse
