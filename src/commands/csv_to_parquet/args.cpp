#include "commands/csv_to_parquet/args.hpp"

#include "platform/config/options.hpp"

#include "platform/text/text.hpp"

namespace korvane::commands::csv_to_parquet {

using platform::config::read_options;
using platform::cli::read_word;
using platform::cli::words_parser;
using platform::cli::parse_or_exit;
using shared::kDataCommandVersion;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

constexpr std::array<std::string_view, 30> kArgIds{
    "input_csv",
    "output_parquet",
    "input_path",
    "output_path",
    "no_header",
    "header_row",
    "header_rows",
    "delimiter",
    "batch_size",
    "schema_max_records",
    "compression",
    "max_row_group_size",
    "overwrite",
    "silent",
    "discover",
    "no_infer_types",
    "ip4_address_column_name",
    "ip4_address_subnet_column_name",
    "ip4_range_start_column_name",
    "ip4_range_end_column_name",
    "ip4_cidr_column_name",
    "ip4_output_prefix",
    "ip4_skip_invalid_rows",
    "ip6_address_column_name",
    "ip6_address_subnet_column_name",
    "ip6_range_start_column_name",
    "ip6_range_end_column_name",
    "ip6_cidr_column_name",
    "ip6_output_prefix",
    "ip6_skip_invalid_rows",
};

void declare_ip_family(Command& cmd, std::string_view fam, std::string_view label, std::string_view cidr_example) {
    auto id = [&](std::string_view field) { return fmt::format("{}_{}", fam, field); };
    cmd.arg(Arg::option(id("address_column_name"))
                .with_help(fmt::format("{} address column name (for address+subnet mode)", label)))
        .arg(Arg::option(id("address_subnet_column_name"))
                 .with_help(fmt::format("{} subnet/prefix column name (for address+subnet mode)", label)))
        .arg(Arg::option(id("range_start_column_name"))
                 .with_help(fmt::format("{} range start column name (for start/end mode)", label)))
        .arg(Arg::option(id("range_end_column_name"))
                 .with_help(fmt::format("{} range end column name (for start/end mode)", label)))
        .arg(Arg::option(id("cidr_column_name"))
                 .with_help(fmt::format("{} CIDR column name (for CIDR mode, e.g. {})", label, cidr_example)))
        .arg(Arg::option(id("output_prefix"))
                 .default_(std::string(fam))
                 .with_help(fmt::format("Prefix used for generated {} columns", label)))
        .arg(Arg::flag(id("skip_invalid_rows"))
                 .with_help(fmt::format("Skip rows with invalid {} values/ranges when {} enrichment is enabled", label,
                                        label)));
}

// ASCII-only case folding: nothing else is folded and nothing is trimmed.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void declare_csv_to_parquet_args(Command& cmd) {
    cmd.group(ArgGroup{.id = "Args", .members = {kArgIds.begin(), kArgIds.end()}, .multiple = true, .required = false});
    cmd.arg(Arg::positional("input_csv", 0).with_help("Input CSV file path (positional form)"))
        .arg(Arg::positional("output_parquet", 1).with_help("Output Parquet file path (positional form)"))
        .arg(Arg::option("input_path").with_help("Input CSV file path"))
        .arg(Arg::option("output_path").with_help("Output Parquet file path"))
        .arg(Arg::flag("no_header").with_help("Treat the first CSV row as data (CSV has no header row)"))
        .arg(Arg::option("header_row")
                 .kind(ValueParser::u64())
                 .default_("1")
                 .with_help("1-based row where the header starts \xE2\x80\x94 rows above it are skipped (report "
                            "spreadsheets often have title/banner rows before the real header). Default 1 (the first "
                            "row)"))
        .arg(Arg::option("header_rows")
                 .kind(ValueParser::u64())
                 .default_("1")
                 .with_help("How many rows the header spans. >1 combines a grouped/multi-row header (e.g. a period "
                            "label over per-metric sub-columns) into one name per column, forward-filling merged "
                            "cells. Default 1"))
        .arg(Arg::option("delimiter")
                 .kind(ValueParser::character())
                 .default_(",")
                 .with_help("CSV delimiter character (must be a single-byte ASCII character)"))
        .arg(Arg::option("batch_size")
                 .kind(ValueParser::u64())
                 .default_("16384")
                 .with_help("Number of records per Arrow batch when reading the CSV"))
        .arg(Arg::option("schema_max_records")
                 .kind(ValueParser::u64())
                 .default_("100000")
                 .with_help("Number of records used for schema inference. Set to 0 to scan all rows"))
        .arg(Arg::option("compression")
                 .kind(words_parser(kParquetCompressionWords))
                 .default_("zstd")
                 .with_help("Parquet compression codec"))
        .arg(Arg::option("max_row_group_size")
                 .kind(ValueParser::u64())
                 .default_("16000")
                 .with_help("Maximum number of rows per Parquet row group"))
        .arg(Arg::flag("overwrite").with_help("Allow overwriting an existing output file"))
        .arg(Arg::flag("silent").with_help("Suppress conversion summary output"))
        .arg(Arg::flag("discover")
                 .with_help("Run data discovery instead of conversion. Profiles the CSV to detect column types (dates, "
                            "integers, floats, booleans), find mixed-type columns, count nulls, and report data "
                            "quality issues"))
        .arg(Arg::flag("no_infer_types")
                 .with_help("Disable automatic type inference on import. By default, after Arrow's schema inference, "
                            "text columns that are really grouped/locale-formatted numbers (e.g. `244 152,63`, `1 "
                            "234`, `1,234.56`) are promoted to Int64/Float64 when EVERY non-null value converts. Set "
                            "this to keep every such column as text"));
    declare_ip_family(cmd, "ip4", "IPv4", "10.0.0.0/24");
    declare_ip_family(cmd, "ip6", "IPv6", "2001:db8::/32");
    cmd.version = std::string(kDataCommandVersion);
    cmd.about = "Convert CSV files to Parquet using Arrow record batches";
}

Command csv_to_parquet_command() {
    Command cmd("korvane");
    declare_csv_to_parquet_args(cmd);
    return cmd;
}

Result<CsvToParquetArgs> read_csv_to_parquet_args(const Matches& m) {
    CsvToParquetArgs a;
    KV_TRY_VOID(read_options(m, a, KV_OPTION(CsvToParquetArgs, input_csv), KV_OPTION(CsvToParquetArgs, output_parquet),
                             KV_OPTION(CsvToParquetArgs, input_path), KV_OPTION(CsvToParquetArgs, output_path),
                             KV_OPTION(CsvToParquetArgs, no_header), KV_OPTION(CsvToParquetArgs, header_row),
                             KV_OPTION(CsvToParquetArgs, header_rows), KV_OPTION(CsvToParquetArgs, delimiter),
                             KV_OPTION(CsvToParquetArgs, batch_size), KV_OPTION(CsvToParquetArgs, schema_max_records)));
    KV_TRY(a.compression, (read_word<ParquetCompression>(m, "compression", kParquetCompressionWords)));
    KV_TRY_VOID(read_options(m, a, KV_OPTION(CsvToParquetArgs, max_row_group_size),
                             KV_OPTION(CsvToParquetArgs, overwrite), KV_OPTION(CsvToParquetArgs, silent),
                             KV_OPTION(CsvToParquetArgs, discover), KV_OPTION(CsvToParquetArgs, no_infer_types),
                             KV_OPTION(CsvToParquetArgs, ip4_address_column_name),
                             KV_OPTION(CsvToParquetArgs, ip4_address_subnet_column_name),
                             KV_OPTION(CsvToParquetArgs, ip4_range_start_column_name),
                             KV_OPTION(CsvToParquetArgs, ip4_range_end_column_name),
                             KV_OPTION(CsvToParquetArgs, ip4_cidr_column_name),
                             KV_OPTION(CsvToParquetArgs, ip4_output_prefix),
                             KV_OPTION(CsvToParquetArgs, ip4_skip_invalid_rows),
                             KV_OPTION(CsvToParquetArgs, ip6_address_column_name),
                             KV_OPTION(CsvToParquetArgs, ip6_address_subnet_column_name),
                             KV_OPTION(CsvToParquetArgs, ip6_range_start_column_name),
                             KV_OPTION(CsvToParquetArgs, ip6_range_end_column_name),
                             KV_OPTION(CsvToParquetArgs, ip6_cidr_column_name),
                             KV_OPTION(CsvToParquetArgs, ip6_output_prefix),
                             KV_OPTION(CsvToParquetArgs, ip6_skip_invalid_rows)));
    return a;
}

std::expected<CsvToParquetArgs, platform::cli::Exit> try_parse_csv_to_parquet_args(std::span<const std::string> words,
                                                                                   const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<CsvToParquetArgs>(csv_to_parquet_command(), words, env, read_csv_to_parquet_args);
}

CsvToParquetArgs parse_csv_to_parquet_args(std::span<const std::string> words) {
    return parse_or_exit(try_parse_csv_to_parquet_args(words));
}

CsvImportOptions CsvImportOptions::for_paths(std::filesystem::path input, std::filesystem::path output) {
    CsvImportOptions o;
    o.input_path = std::move(input);
    o.output_path = std::move(output);
    return o;
}

std::string path_text_lossy(const std::filesystem::path& p) { return platform::text::to_utf8_lossy(p.native()); }

Result<PreparedCsvImport> prepare_csv_import(CsvImportOptions options) {
    std::optional<ParquetCompression> codec;
    for (std::size_t i = 0; i < kParquetCompressionWords.size() && !codec; ++i)
        if (equals_ascii_nocase(options.compression, kParquetCompressionWords[i]))
            codec = static_cast<ParquetCompression>(i);
    if (!codec) return failf("unknown compression codec '{}'", options.compression);

    // The program word alone gives every command-line default.
    const std::vector<std::string> words{"korvane csv-to-parquet"};
    CsvToParquetArgs a = parse_csv_to_parquet_args(words);

    a.input_path = path_text_lossy(options.input_path);
    a.output_path = path_text_lossy(options.output_path);
    a.no_header = !options.has_header;
    a.header_row = options.header_row;
    a.header_rows = options.header_rows;
    a.delimiter = options.delimiter;
    a.compression = *codec;
    if (options.batch_size) a.batch_size = *options.batch_size;
    if (options.schema_max_records) a.schema_max_records = *options.schema_max_records;
    if (options.max_row_group_size) a.max_row_group_size = *options.max_row_group_size;
    a.overwrite = options.overwrite;
    a.no_infer_types = options.no_infer_types;
    a.type_rules = std::move(options.type_rules);
    a.text_override_columns = std::move(options.text_override_columns);
    a.silent = true;
    return PreparedCsvImport{std::move(a), std::move(options.source_column_types)};
}

}  // namespace korvane::commands::csv_to_parquet
