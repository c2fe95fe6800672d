// The CSV to Parquet converter behind `csv-to-parquet` and the importers: header reshaping, import
// type rules, IP range columns, column type inference with strict reads, and type refinement,
// published atomically. Depends on type_inference and platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/csv_to_parquet/args.hpp"
#include "platform/base/error.hpp"

namespace korvane::commands::csv_to_parquet {

struct CsvToParquetSummary {
    std::optional<std::string> output_path;
    std::uint64_t rows_written = 0;
    std::uint64_t input_rows = 0;
    bool discovered = false;
};

// The file-level key under which the converter lists, as a JSON array, the columns kept as text by rule.
inline constexpr std::string_view kTextOverrideKey = "korvane.text_override";

Result<CsvToParquetSummary> csv_to_parquet_run(CsvToParquetArgs args,
                                               const std::optional<std::vector<SourceColumnType>>& explicit_types);

Status run_csv_to_parquet_command(const CsvToParquetArgs& args);

// An importer's conversion: the request laid over the command's defaults, summary output off.
Result<CsvToParquetSummary> run_csv_import(CsvImportOptions options);

// "Amount", "", "Amount" become "Amount", "column_2", "Amount_2".
std::vector<std::string> normalize_column_names(const std::vector<std::string>& names);

}  // namespace korvane::commands::csv_to_parquet
