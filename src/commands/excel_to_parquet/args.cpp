#include "commands/excel_to_parquet/args.hpp"

#include "platform/config/options.hpp"

namespace korvane::commands::excel_to_parquet {

using platform::config::read_options;
using platform::cli::parse_or_exit;
using shared::kDataCommandVersion;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {
Arg switch_(std::string id, std::string help) {
    Arg a = Arg::flag(std::move(id));
    a.default_("false").with_help(std::move(help));
    return a;
}
}  // namespace

void excel_to_parquet_options_definition(Command& cmd) {
    cmd.group(ArgGroup{.id = "Args",
                       .members = {"input", "out_dir", "input_path", "out_dir_flag", "sheets", "list", "no_header",
                                   "visible_rows_only", "header_row", "header_rows", "compression", "batch_size",
                                   "schema_max_records", "max_row_group_size", "overwrite", "no_formulas",
                                   "allow_display_differences", "silent"},
                       .multiple = true,
                       .required = false});
    cmd.arg(Arg::positional("input", 0).with_help("Input workbook (.xlsx/.xls/.xlsm/.xlsb/.ods), positional form"))
        .arg(Arg::positional("out_dir", 1)
                 .with_help("Output directory; one `<sheet>.parquet` is written per sheet (positional)"))
        .arg(Arg::option("input_path").with_help("Input workbook path"))
        .arg(Arg::option("out_dir_flag").long_("out-dir").with_help("Output directory"))
        .arg(Arg::option("sheets")
                 .long_("sheet")
                 .repeat()
                 .with_help("Only convert these sheets (repeatable, case-insensitive). Omit for all"))
        .arg(switch_("list", "List the workbook's sheets (name + dimensions) and exit"))
        .arg(switch_("no_header", "Treat the first row of each sheet as data (sheets have no header row)"))
        .arg(switch_("visible_rows_only",
                     "Import only rows Excel marks visible (.xlsx/.xlsm only). Off by default. Filtered rows, manually "
                     "hidden rows and collapsed outline rows are skipped"))
        .arg(Arg::option("header_row")
                 .kind(ValueParser::u64())
                 .default_("1")
                 .with_help("1-based row where the header starts \xE2\x80\x94 rows above it are skipped (title/banner "
                            "rows). Applies to every converted sheet. Default 1"))
        .arg(Arg::option("header_rows")
                 .kind(ValueParser::u64())
                 .default_("1")
                 .with_help("How many rows the header spans. >1 flattens a grouped/multi-row header into one name per "
                            "column. Applies to every converted sheet. Default 1"))
        .arg(Arg::option("compression").default_("zstd").with_help("Parquet compression codec passed through to csv-to-parquet"))
        .arg(Arg::option("batch_size")
                 .kind(ValueParser::u64())
                 .with_help("Records per Arrow batch (passed through to csv-to-parquet)"))
        .arg(Arg::option("schema_max_records")
                 .kind(ValueParser::u64())
                 .with_help("Rows used for schema inference (passed through). 0 = scan all"))
        .arg(Arg::option("max_row_group_size")
                 .kind(ValueParser::u64())
                 .with_help("Maximum rows per Parquet row group (passed through)"))
        .arg(switch_("overwrite", "Overwrite existing Parquet files in the output directory"))
        .arg(switch_("no_formulas", "Skip Excel-formula extraction (no `<sheet>.formulas.json` sidecars)"))
        .arg(switch_("allow_display_differences",
                     "Explicitly accept unsupported Excel display formats. Values are always checked"))
        .arg(switch_("silent", "Suppress the per-sheet summary"));
    cmd.version = std::string(kDataCommandVersion);
    cmd.about = "Convert each sheet of an Excel workbook to a Parquet file";
}

Command excel_to_parquet_command() {
    Command cmd("korvane");
    excel_to_parquet_options_definition(cmd);
    return cmd;
}

Result<ExcelToParquetArgs> read_excel_to_parquet_options(const Matches& m) {
    ExcelToParquetArgs a;
    KV_TRY_VOID(read_options(m, a, KV_OPTION(ExcelToParquetArgs, input), KV_OPTION(ExcelToParquetArgs, out_dir),
                             KV_OPTION(ExcelToParquetArgs, input_path), KV_OPTION(ExcelToParquetArgs, out_dir_flag)));
    KV_TRY(auto sheets, m.get_many<std::string>("sheets"));
    if (sheets) a.sheets = std::move(*sheets);
    KV_TRY_VOID(read_options(m, a, KV_OPTION(ExcelToParquetArgs, list), KV_OPTION(ExcelToParquetArgs, no_header),
                             KV_OPTION(ExcelToParquetArgs, visible_rows_only),
                             KV_OPTION(ExcelToParquetArgs, header_row), KV_OPTION(ExcelToParquetArgs, header_rows),
                             KV_OPTION(ExcelToParquetArgs, compression), KV_OPTION(ExcelToParquetArgs, batch_size),
                             KV_OPTION(ExcelToParquetArgs, schema_max_records),
                             KV_OPTION(ExcelToParquetArgs, max_row_group_size),
                             KV_OPTION(ExcelToParquetArgs, overwrite), KV_OPTION(ExcelToParquetArgs, no_formulas),
                             KV_OPTION(ExcelToParquetArgs, allow_display_differences),
                             KV_OPTION(ExcelToParquetArgs, silent)));
    return a;
}

std::expected<ExcelToParquetArgs, platform::cli::Exit> try_parse_excel_to_parquet_command(
    std::span<const std::string> words, const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<ExcelToParquetArgs>(excel_to_parquet_command(), words, env,
                                                           read_excel_to_parquet_options);
}

ExcelToParquetArgs parse_excel_to_parquet_command(std::span<const std::string> words) {
    return parse_or_exit(try_parse_excel_to_parquet_command(words));
}

Result<std::string> resolve_excel_input(const ExcelToParquetArgs& a) {
    if (a.input && a.input_path) return fail("specify the input once: positional INPUT or --input-path, not both");
    if (a.input) return *a.input;
    if (a.input_path) return *a.input_path;
    return fail("missing input workbook (positional INPUT or --input-path)");
}

std::filesystem::path resolve_excel_out_dir(const ExcelToParquetArgs& a, const std::filesystem::path& workbook) {
    if (a.out_dir_flag) return *a.out_dir_flag;
    if (a.out_dir) return *a.out_dir;
    std::filesystem::path parent = workbook.parent_path();
    if (parent.empty()) parent = ".";
    std::string stem = "workbook";
    if (workbook.has_filename()) {
        std::string name = workbook.filename().string();
        // A name whose only dot leads it (".hidden") has no extension.
        auto dot = name.rfind('.');
        std::string s = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
        if (!s.empty() && s != "." && s != ".." && platform::cli::is_valid_utf8(s)) stem = s;
    }
    return parent / (stem + "_sheets");
}

}  // namespace korvane::commands::excel_to_parquet
