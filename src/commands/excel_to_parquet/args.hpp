// The `excel-to-parquet` command's options (its run is not built yet). Depends on platform/cli and commands/shared.
#pragma once

#include <filesystem>

#include "commands/shared/common_args.hpp"

namespace korvane::commands::excel_to_parquet {

// The options of `excel-to-parquet` (also typed `xlsx-to-parquet`).
struct ExcelToParquetArgs {
    std::optional<std::string> input;
    std::optional<std::string> out_dir;
    std::optional<std::string> input_path;
    std::optional<std::string> out_dir_flag;
    std::vector<std::string> sheets;
    bool list = false;
    bool no_header = false;
    bool visible_rows_only = false;
    std::uint64_t header_row = 1;
    std::uint64_t header_rows = 1;
    std::string compression{"zstd"};
    std::optional<std::uint64_t> batch_size;
    std::optional<std::uint64_t> schema_max_records;
    std::optional<std::uint64_t> max_row_group_size;
    bool overwrite = false;
    bool no_formulas = false;
    bool allow_display_differences = false;
    bool silent = false;
};

// Builds the arguments, version and about text onto `cmd` (named "korvane").
void excel_to_parquet_options_definition(platform::cli::Command& cmd);
platform::cli::Command excel_to_parquet_command();
Result<ExcelToParquetArgs> read_excel_to_parquet_options(const platform::cli::Matches& m);
std::expected<ExcelToParquetArgs, platform::cli::Exit> try_parse_excel_to_parquet_command(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Words: "korvane excel-to-parquet" then the words after the command word; help, version and errors
// end the process.
ExcelToParquetArgs parse_excel_to_parquet_command(std::span<const std::string> words);

// The workbook to convert: exactly one of the positional INPUT and --input-path.
Result<std::string> resolve_excel_input(const ExcelToParquetArgs& a);
// --out-dir, else the positional OUT_DIR, else "<stem>_sheets" beside the workbook.
std::filesystem::path resolve_excel_out_dir(const ExcelToParquetArgs& a, const std::filesystem::path& workbook);

}  // namespace korvane::commands::excel_to_parquet
