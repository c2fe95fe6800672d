#include "commands/csv_to_parquet/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::commands::csv_to_parquet {
namespace {

constexpr std::string_view kGoldenDir = "src/commands/csv_to_parquet/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane csv-to-parquet [OPTIONS] [INPUT_CSV] [OUTPUT_PARQUET]";

std::expected<CsvToParquetArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane csv-to-parquet"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_csv_to_parquet_args(w, env_of());
}

void expect_defaults_apart_from_paths(const CsvToParquetArgs& a) {
    EXPECT_FALSE(a.no_header);
    EXPECT_EQ(a.header_row, 1u);
    EXPECT_EQ(a.header_rows, 1u);
    EXPECT_EQ(a.delimiter, U',');
    EXPECT_EQ(a.batch_size, 16384u);
    EXPECT_EQ(a.schema_max_records, 100000u);
    EXPECT_EQ(a.compression, ParquetCompression::Zstd);
    EXPECT_EQ(a.max_row_group_size, 16000u);
    EXPECT_FALSE(a.overwrite || a.discover || a.no_infer_types || a.ip4_skip_invalid_rows || a.ip6_skip_invalid_rows);
    EXPECT_EQ(a.ip4_output_prefix, "ip4");
    EXPECT_EQ(a.ip6_output_prefix, "ip6");
    EXPECT_FALSE(a.ip4_address_column_name || a.ip4_address_subnet_column_name || a.ip4_range_start_column_name ||
                 a.ip4_range_end_column_name || a.ip4_cidr_column_name);
    EXPECT_FALSE(a.ip6_address_column_name || a.ip6_address_subnet_column_name || a.ip6_range_start_column_name ||
                 a.ip6_range_end_column_name || a.ip6_cidr_column_name);
    EXPECT_TRUE(a.type_rules.empty());
    EXPECT_TRUE(a.text_override_columns.empty());
}

TEST(CsvToParquetArgs, HelpMatchesGoldenFile) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "csv_to_parquet_help.txt"));
    expect_stdout_exit(parse({"-V"}), "korvane 0.8.2\n");
}

TEST(CsvToParquetArgs, ProgramWordAloneGivesEveryDefault) {
    auto a = parse({});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->input_csv || a->output_parquet || a->input_path || a->output_path);
    EXPECT_FALSE(a->silent);
    expect_defaults_apart_from_paths(*a);
}

TEST(CsvToParquetArgs, PositionalsOptionsAndValues) {
    auto pos = parse({"a.csv", "b.parquet"});
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos->input_csv, "a.csv");
    EXPECT_EQ(*pos->output_parquet, "b.parquet");
    EXPECT_FALSE(pos->input_path || pos->output_path);

    auto both = parse({"a.csv", "--input-path", "b.csv"});
    ASSERT_TRUE(both);
    EXPECT_EQ(*both->input_csv, "a.csv");
    EXPECT_EQ(*both->input_path, "b.csv");

    auto pipeline = parse({"--input-path", "s3://in.csv", "--output-path", "/o.parquet", "--silent"});
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(*pipeline->input_path, "s3://in.csv");
    EXPECT_EQ(*pipeline->output_path, "/o.parquet");
    EXPECT_TRUE(pipeline->silent);
    EXPECT_FALSE(pipeline->input_csv || pipeline->output_parquet);
    expect_defaults_apart_from_paths(*pipeline);

    auto v = parse({"--compression", "lz4", "--delimiter", "\t", "--schema-max-records", "0", "--batch-size", "+8192",
                    "--max-row-group-size", "18446744073709551615", "--header-row", "0", "--no-header",
                    "--header-rows", "3", "--ip4-cidr-column-name", "net", "--ip4-range-start-column-name", "lo",
                    "--ip4-output-prefix", ""});
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->compression, ParquetCompression::Lz4);
    EXPECT_EQ(v->delimiter, U'\t');
    EXPECT_EQ(v->schema_max_records, 0u);
    EXPECT_EQ(v->batch_size, 8192u);
    EXPECT_EQ(v->max_row_group_size, 18446744073709551615ull);
    EXPECT_EQ(v->header_row, 0u);
    EXPECT_EQ(v->header_rows, 3u);
    EXPECT_TRUE(v->no_header);
    EXPECT_EQ(*v->ip4_cidr_column_name, "net");
    EXPECT_EQ(*v->ip4_range_start_column_name, "lo");
    EXPECT_EQ(v->ip4_output_prefix, "");

    auto accent = parse({"--delimiter", "\xC3\xA9"});
    ASSERT_TRUE(accent);
    EXPECT_EQ(accent->delimiter, U'\u00e9');
}

TEST(CsvToParquetArgs, Refusals) {
    constexpr std::string_view codecs = "\n  [possible values: uncompressed, snappy, gzip, zstd, lz4]";
    struct Case {
        Words words;
        std::string message;
    };
    const Case cases[] = {
        {{"a.csv", "b.parquet", "c.parquet"}, "unexpected argument 'c.parquet' found"},
        {{"--compression", "ZSTD"}, "invalid value 'ZSTD' for '--compression <COMPRESSION>'" + std::string(codecs)},
        {{"--compression", "Zstd"}, "invalid value 'Zstd' for '--compression <COMPRESSION>'" + std::string(codecs)},
        {{"--compression", "brotli"}, "invalid value 'brotli' for '--compression <COMPRESSION>'" + std::string(codecs)},
        {{"--delimiter", ""}, "invalid value '' for '--delimiter <DELIMITER>': cannot parse char from empty string"},
        {{"--delimiter", ",,"}, "invalid value ',,' for '--delimiter <DELIMITER>': too many characters in string"},
        {{"--batch-size", "-1"}, "a value is required for '--batch-size <BATCH_SIZE>' but none was supplied"},
        {{"--batch-size=-1"}, "invalid value '-1' for '--batch-size <BATCH_SIZE>': invalid digit found in string"},
        {{"--max-row-group-size", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--max-row-group-size <MAX_ROW_GROUP_SIZE>': number too large to "
         "fit in target type"},
        {{"--silent", "--silent"}, "the argument '--silent' cannot be used multiple times"},
        {{"--overwrite=false"}, "unexpected value 'false' for '--overwrite' found; no more were expected"},
        {{"--header-row"}, "a value is required for '--header-row <HEADER_ROW>' but none was supplied"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), kUsage), c.message);
}

TEST(CsvImport, CodecNamesIgnoreAsciiCaseOnly) {
    const std::pair<std::string_view, ParquetCompression> ok[] = {
        {"zstd", ParquetCompression::Zstd}, {"ZSTD", ParquetCompression::Zstd},
        {"Zstd", ParquetCompression::Zstd}, {"LZ4", ParquetCompression::Lz4},
        {"Uncompressed", ParquetCompression::Uncompressed}, {"gzip", ParquetCompression::Gzip},
        {"SNAPPY", ParquetCompression::Snappy},
    };
    for (auto [name, codec] : ok) {
        auto o = CsvImportOptions::for_paths("in.csv", "out.parquet");
        o.compression = std::string(name);
        auto p = prepare_csv_import(std::move(o));
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->args.compression, codec) << name;
    }
    for (std::string_view bad : {" zstd", "", "brotli", "lz4_raw", "zst\xC4\x8F"}) {
        auto o = CsvImportOptions::for_paths("in.csv", "out.parquet");
        o.compression = std::string(bad);
        auto p = prepare_csv_import(std::move(o));
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), fmt::format("unknown compression codec '{}'", bad));
    }
}

TEST(CsvImport, ImporterChoicesOverCommandLineDefaults) {
    auto defaults = prepare_csv_import(CsvImportOptions::for_paths("in.csv", std::string("out.parquet")));
    ASSERT_TRUE(defaults);
    const CsvToParquetArgs& d = defaults->args;
    EXPECT_EQ(*d.input_path, "in.csv");
    EXPECT_EQ(*d.output_path, "out.parquet");
    EXPECT_FALSE(d.input_csv || d.output_parquet);
    EXPECT_TRUE(d.silent);
    EXPECT_FALSE(d.discover);
    expect_defaults_apart_from_paths(d);
    EXPECT_FALSE(defaults->source_column_types);

    auto o = CsvImportOptions::for_paths("dir/\xFF\xC3.csv", "o.parquet");
    o.has_header = false;
    o.header_row = 3;
    o.header_rows = 2;
    o.delimiter = U';';
    o.batch_size = 1000;
    o.schema_max_records = 0;
    o.max_row_group_size = 50;
    o.overwrite = true;
    o.no_infer_types = true;
    ImportTypeRule rule;
    rule.id = "inn";
    rule.target_type = "text";
    o.type_rules.push_back(rule);
    o.text_override_columns = {"code"};
    o.source_column_types = std::vector<SourceColumnType>{"Utf8", "Int64"};
    auto p = prepare_csv_import(std::move(o));
    ASSERT_TRUE(p);
    const CsvToParquetArgs& a = p->args;
    EXPECT_EQ(*a.input_path, "dir/\xEF\xBF\xBD\xEF\xBF\xBD.csv");
    EXPECT_TRUE(a.no_header);
    EXPECT_EQ(a.header_row, 3u);
    EXPECT_EQ(a.header_rows, 2u);
    EXPECT_EQ(a.delimiter, U';');
    EXPECT_EQ(a.batch_size, 1000u);
    EXPECT_EQ(a.schema_max_records, 0u);
    EXPECT_EQ(a.max_row_group_size, 50u);
    EXPECT_TRUE(a.overwrite && a.no_infer_types && a.silent);
    ASSERT_EQ(a.type_rules.size(), 1u);
    EXPECT_EQ(a.type_rules[0].id, "inn");
    EXPECT_EQ(a.text_override_columns, Words{"code"});
    EXPECT_EQ(*p->source_column_types, (std::vector<SourceColumnType>{"Utf8", "Int64"}));
}

TEST(CsvImport, LossyPathTextReplacesEachBrokenSequence) {
    EXPECT_EQ(path_text_lossy("plain/\xC3\xA9.csv"), "plain/\xC3\xA9.csv");
    EXPECT_EQ(path_text_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(path_text_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(path_text_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(CsvImport, RunHandsThePreparedRecordToTheConverter) {
    int calls = 0;
    auto convert = [&](CsvToParquetArgs a, std::optional<std::vector<SourceColumnType>> types) -> Result<std::string> {
        ++calls;
        return fmt::format("{} {} {}", *a.input_path, a.silent, types ? types->size() : 99);
    };
    auto ok = run_csv_import(CsvImportOptions::for_paths("x.csv", "y.parquet"), convert);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x.csv true 99");
    auto bad_opts = CsvImportOptions::for_paths("x.csv", "y.parquet");
    bad_opts.compression = "brotli";
    auto bad = run_csv_import(std::move(bad_opts), convert);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown compression codec 'brotli'");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane::commands::csv_to_parquet
