// The `csv-to-parquet` command's options; its run is in converter.hpp. Depends on platform/cli and commands/shared.
#pragma once

#include <filesystem>
#include <type_traits>

#include "commands/shared/common_args.hpp"

namespace korvane::commands::csv_to_parquet {

enum class ParquetCompression { Uncompressed, Snappy, Gzip, Zstd, Lz4 };
inline constexpr std::array<std::string_view, 5> kParquetCompressionWords{"uncompressed", "snappy", "gzip", "zstd",
                                                                          "lz4"};

// One import type rule of a workspace, carried from an importer to the converter.
struct ImportTypeRule {
    std::string id;
    std::string name;
    bool enabled = true;
    std::string source;  // "builtin" or "workspace"
    std::int32_t priority = 0;
    std::vector<std::string> header_aliases;
    std::optional<std::string> header_regex;
    bool digits_only = false;
    std::vector<std::uint64_t> lengths;
    std::optional<std::string> value_regex;
    std::string target_type;
};

// An Arrow data type of a source column, by its display name ("Int64", "Utf8", ...).
using SourceColumnType = std::string;

// The options of `csv-to-parquet` (alias `csv2parquet`); also what the importers convert with.
struct CsvToParquetArgs {
    std::optional<std::string> input_csv;
    std::optional<std::string> output_parquet;
    std::optional<std::string> input_path;
    std::optional<std::string> output_path;
    bool no_header = false;
    std::uint64_t header_row = 1;
    std::uint64_t header_rows = 1;
    char32_t delimiter = U',';
    std::uint64_t batch_size = 16384;
    std::uint64_t schema_max_records = 100000;
    ParquetCompression compression = ParquetCompression::Zstd;
    std::uint64_t max_row_group_size = 16000;
    bool overwrite = false;
    bool silent = false;
    bool discover = false;
    bool no_infer_types = false;
    std::vector<ImportTypeRule> type_rules;
    std::vector<std::string> text_override_columns;
    std::optional<std::string> ip4_address_column_name;
    std::optional<std::string> ip4_address_subnet_column_name;
    std::optional<std::string> ip4_range_start_column_name;
    std::optional<std::string> ip4_range_end_column_name;
    std::optional<std::string> ip4_cidr_column_name;
    std::string ip4_output_prefix{"ip4"};
    bool ip4_skip_invalid_rows = false;
    std::optional<std::string> ip6_address_column_name;
    std::optional<std::string> ip6_address_subnet_column_name;
    std::optional<std::string> ip6_range_start_column_name;
    std::optional<std::string> ip6_range_end_column_name;
    std::optional<std::string> ip6_cidr_column_name;
    std::string ip6_output_prefix{"ip6"};
    bool ip6_skip_invalid_rows = false;
};

void declare_csv_to_parquet_args(platform::cli::Command& cmd);
// The `csv-to-parquet` command, declared under the program word "korvane".
platform::cli::Command csv_to_parquet_command();
Result<CsvToParquetArgs> read_csv_to_parquet_args(const platform::cli::Matches& m);
std::expected<CsvToParquetArgs, platform::cli::Exit> try_parse_csv_to_parquet_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses a command line or a pipeline stage's word list (first word "korvane csv-to-parquet");
// help, version and errors end the process.
CsvToParquetArgs parse_csv_to_parquet_args(std::span<const std::string> words);

// What an importer asks of a CSV conversion.
struct CsvImportOptions {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    std::string compression{"zstd"};
    bool has_header = true;
    std::uint64_t header_row = 1;
    std::uint64_t header_rows = 1;
    char32_t delimiter = U',';
    bool overwrite = false;
    bool no_infer_types = false;
    std::optional<std::uint64_t> batch_size;
    std::optional<std::uint64_t> schema_max_records;
    std::optional<std::uint64_t> max_row_group_size;
    std::vector<ImportTypeRule> type_rules;
    std::vector<std::string> text_override_columns;
    std::optional<std::vector<SourceColumnType>> source_column_types;

    static CsvImportOptions for_paths(std::filesystem::path input, std::filesystem::path output);
};

// The record and column types an import converts with: the command-line defaults with the
// importer's choices laid over them, summary output off.
struct PreparedCsvImport {
    CsvToParquetArgs args;
    std::optional<std::vector<SourceColumnType>> source_column_types;
};

// Fails with "unknown compression codec '<name>'" when the codec name (ASCII case ignored) is none
// of the five words.
Result<PreparedCsvImport> prepare_csv_import(CsvImportOptions options);

// Path text for the record: byte sequences that are not UTF-8 become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& p);

// Converts an importer's CSV with `convert(args, source_column_types)`, whose result is returned
// unchanged; an unknown codec fails before anything is read.
template <class Convert>
auto run_csv_import(CsvImportOptions options, Convert&& convert)
    -> std::invoke_result_t<Convert, CsvToParquetArgs, std::optional<std::vector<SourceColumnType>>> {
    auto prepared = prepare_csv_import(std::move(options));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return std::forward<Convert>(convert)(std::move(prepared->args), std::move(prepared->source_column_types));
}

}  // namespace korvane::commands::csv_to_parquet
