#include "commands/excel_to_parquet/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::commands::excel_to_parquet {
namespace {

constexpr std::string_view kGoldenDir = "src/commands/excel_to_parquet/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane excel-to-parquet [OPTIONS] [INPUT] [OUT_DIR]";

std::expected<ExcelToParquetArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane excel-to-parquet"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_excel_to_parquet_command(w, env_of());
}

TEST(ExcelToParquetArgs, HelpAndVersion) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "excel_to_parquet_help.txt"));
    expect_stdout_exit(parse({"-V"}), "korvane 0.8.2\n");
}

TEST(ExcelToParquetArgs, Record) {
    auto d = parse({"book.xlsx"});
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->input, "book.xlsx");
    EXPECT_EQ(d->header_row, 1u);
    EXPECT_EQ(d->header_rows, 1u);
    EXPECT_EQ(d->compression, "zstd");
    EXPECT_FALSE(d->batch_size || d->schema_max_records || d->max_row_group_size);
    EXPECT_FALSE(d->list || d->no_header || d->visible_rows_only || d->overwrite || d->no_formulas ||
                 d->allow_display_differences || d->silent);

    auto a = parse({"--input-path", "b.xlsx", "out", "--sheet", "One", "--sheet", "two", "--header-row", "+3",
                    "--schema-max-records", "0", "--compression", "brotli", "--list", "--silent"});
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(*a->input, "out");
    EXPECT_EQ(*a->input_path, "b.xlsx");
    EXPECT_EQ(a->sheets, (Words{"One", "two"}));
    EXPECT_EQ(a->header_row, 3u);
    EXPECT_EQ(*a->schema_max_records, 0u);
    EXPECT_EQ(a->compression, "brotli");
    EXPECT_TRUE(a->list && a->silent);

    EXPECT_EQ(error_message(parse({"--header-row", "-1"}), kUsage),
              "a value is required for '--header-row <HEADER_ROW>' but none was supplied");
    EXPECT_EQ(error_message(parse({"a", "b", "c"}), kUsage), "unexpected argument 'c' found");
    EXPECT_EQ(error_message(parse({"--batch-size", "1k"}), kUsage),
              "invalid value '1k' for '--batch-size <BATCH_SIZE>': invalid digit found in string");
    EXPECT_EQ(error_message(parse({"--silent", "--silent"}), kUsage),
              "the argument '--silent' cannot be used multiple times");
}

TEST(ExcelToParquetArgs, InputAndOutputResolution) {
    ExcelToParquetArgs none;
    EXPECT_EQ(resolve_excel_input(none).error().message(), "missing input workbook (positional INPUT or --input-path)");
    ExcelToParquetArgs both;
    both.input = "a.xlsx";
    both.input_path = "a.xlsx";
    EXPECT_EQ(resolve_excel_input(both).error().message(),
              "specify the input once: positional INPUT or --input-path, not both");
    ExcelToParquetArgs flag;
    flag.input_path = "x.ods";
    EXPECT_EQ(*resolve_excel_input(flag), "x.ods");

    ExcelToParquetArgs dirs;
    dirs.out_dir = "pos";
    EXPECT_EQ(resolve_excel_out_dir(dirs, "w.xlsx"), "pos");
    dirs.out_dir_flag = "flag";
    EXPECT_EQ(resolve_excel_out_dir(dirs, "w.xlsx"), "flag");

    const std::pair<std::string_view, std::string_view> beside[] = {
        {"data/Book.2024.xlsx", "data/Book.2024_sheets"},
        {".hidden", "./.hidden_sheets"},
        {"dir/.hidden", "dir/.hidden_sheets"},
        {"Book.xlsx", "./Book_sheets"},
        {"dir/", "dir/workbook_sheets"},
        {"dir/\xFF.xlsx", "dir/workbook_sheets"},
    };
    for (auto [workbook, out] : beside) EXPECT_EQ(resolve_excel_out_dir({}, workbook), out) << workbook;
}

}  // namespace
}  // namespace korvane::commands::excel_to_parquet
