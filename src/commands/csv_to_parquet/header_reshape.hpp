// Banner rows above the header and headers spanning several rows: the CSV is copied into a temporary
// CSV whose first record is one merged header. Also the parameters of the import-plan transforms
// that merge header rows and drop rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/csv_to_parquet/csv_records.hpp"
#include "platform/base/error.hpp"

namespace korvane::commands::csv_to_parquet {

// Header start row `h` and row count `k`, both at least 1.
Result<TempFile> reshape_header_rows(const std::filesystem::path& input, char delimiter, std::uint64_t h,
                                     std::uint64_t k);

// A record-for-record copy with every record ending in "\n": the engine reads one line ending per file.
Result<TempFile> copy_csv_records(const std::filesystem::path& input, char delimiter);

// The first `n` rows merged into one name per column, joined with " · ".
std::vector<std::string> merge_header_rows(const std::vector<std::vector<std::string>>& rows, std::size_t n);

Result<std::uint64_t> decode_combine_header_rows_params(const nlohmann::json& params);
Result<std::vector<std::uint64_t>> decode_row_transform_params(const nlohmann::json& params);

}  // namespace korvane::commands::csv_to_parquet
