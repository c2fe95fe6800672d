// Import type rules and text columns through an importer's conversion, read back with the engine.
#include "commands/csv_to_parquet/converter.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/csv_to_parquet/header_reshape.hpp"
#include "commands/csv_to_parquet/type_rules.hpp"
#include "platform/sql/context.hpp"

namespace korvane::commands::csv_to_parquet {
namespace {

namespace fs = std::filesystem;

struct Dir {
    fs::path path = fs::temp_directory_path() / fmt::format("kv-csv-{}-{}", ::getpid(), counter++);
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
    static inline int counter = 0;
};

std::vector<std::string> types_of(const std::string& file) {
    auto ctx = platform::sql::QueryContext::open().value();
    auto r = ctx.connection().query("SELECT column_type FROM (DESCRIBE SELECT * FROM read_parquet('" + file + "'))");
    std::vector<std::string> out;
    auto rows = r.value().rows().value();
    for (const auto& row : rows) out.push_back(std::get<std::string>(row[0]));
    return out;
}

std::string text_override(const std::string& file) {
    auto ctx = platform::sql::QueryContext::open().value();
    auto r = ctx.connection().query("SELECT decode(value) FROM parquet_kv_metadata('" + file + "') WHERE decode(key) = '" +
                                    std::string(kTextOverrideKey) + "'");
    auto rows = r.value().rows().value();
    return rows.empty() ? "" : std::get<std::string>(rows[0][0]);
}

ImportTypeRule inn_rule() {
    ImportTypeRule r;
    r.id = "inn";
    r.priority = 5;
    r.header_aliases = {"ИНН"};
    r.digits_only = true;
    r.lengths = {10, 12};
    r.target_type = "text";
    return r;
}

TEST(ImportTypeRules, KeepMatchingColumnsAsTextAndGiveMisfitsBack) {
    Dir d;
    std::string in = d.write("in.csv",
                             "(ИНН):,inn2,Код,n\n"
                             "0012345678,0012345678,7,1\n"
                             "001234567890,12,8,2\n");
    auto opts = CsvImportOptions::for_paths(in, d.path / "o.parquet");
    ImportTypeRule second = inn_rule();
    second.id = "inn2";
    second.header_aliases = {"inn2"};
    ImportTypeRule ignored = inn_rule();
    ignored.id = "capital";
    ignored.target_type = "Text";
    ignored.header_aliases = {"n"};
    opts.type_rules = {inn_rule(), second, ignored};
    opts.text_override_columns = {"Код", "not a column"};
    auto s = run_csv_import(opts);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->rows_written, 2u);
    // "(ИНН):" keeps its leading zeros; inn2 had a value of the wrong length and goes back to integers;
    // Код is listed as a text column.
    EXPECT_EQ(types_of(s->output_path.value()), (std::vector<std::string>{"VARCHAR", "BIGINT", "VARCHAR", "BIGINT"}));
    EXPECT_EQ(text_override(*s->output_path), "[\"(ИНН):\",\"Код\"]");

    // Without refinement the misfit column stays text.
    opts.no_infer_types = true;
    opts.overwrite = true;
    s = run_csv_import(opts);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(types_of(*s->output_path), (std::vector<std::string>{"VARCHAR", "VARCHAR", "VARCHAR", "BIGINT"}));
}

TEST(ImportTypeRules, SelectionAndBadPatterns) {
    ImportTypeRule a = inn_rule(), b = inn_rule();
    b.id = "later";
    EXPECT_EQ(choose_text_rule({a, b}, " ИНН ")->id, "later");
    b.enabled = false;
    EXPECT_EQ(choose_text_rule({a, b}, "инн")->id, "inn");
    EXPECT_EQ(normalize_header("  Номер / ИНН: "), "номер инн");
    EXPECT_FALSE(rule_matches_value(a, "12345"));
    EXPECT_TRUE(rule_matches_value(a, " 1234567890 "));

    Dir d;
    auto opts = CsvImportOptions::for_paths(d.write("in.csv", "ИНН\n1\n"), d.path / "o.parquet");
    ImportTypeRule bad = inn_rule();
    bad.value_regex = "([0-9";
    opts.type_rules = {bad};
    auto s = run_csv_import(opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "compile import rule 'inn'");
    EXPECT_FALSE(fs::exists(d.path / "o.parquet"));

    opts.type_rules.clear();
    opts.compression = "brotli";
    s = run_csv_import(opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "unknown compression codec 'brotli'");
}

TEST(ExplicitTypes, WidthMustMatchAndTypesApply) {
    Dir d;
    auto opts = CsvImportOptions::for_paths(d.write("in.csv", "a,b\n1,2\n"), d.path / "o.parquet");
    opts.source_column_types = std::vector<SourceColumnType>{"Utf8"};
    auto s = run_csv_import(opts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "source schema width does not match output");
    opts.source_column_types = std::vector<SourceColumnType>{"Utf8", "Float64"};
    s = run_csv_import(opts);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(types_of(*s->output_path), (std::vector<std::string>{"VARCHAR", "DOUBLE"}));
}

TEST(HeaderRows, MergeAndTransformParameters) {
    EXPECT_EQ(merge_header_rows({{"Q1", "", "Q2", ""}, {"Sales", "Cost", "Sales", "Cost"}}, 2),
              (std::vector<std::string>{"Q1 · Sales", "Q1 · Cost", "Q2 · Sales", "Q2 · Cost"}));
    EXPECT_EQ(merge_header_rows({{"Region", ""}, {"Region", "Name"}}, 2), (std::vector<std::string>{"Region", "Region · Name"}));
    EXPECT_EQ(merge_header_rows({{"a", " b", "c"}, {"x", "y", "z", "u", "v"}}, 2),
              (std::vector<std::string>{"a · x", "b · y", "c · z", "c · u", "c · v"}));
    EXPECT_TRUE(merge_header_rows({{"a"}}, 0).empty());
    EXPECT_EQ(normalize_column_names({" Amount ", "", "Amount", "AMOUNT"}),
              (std::vector<std::string>{"Amount", "column_2", "Amount_2", "AMOUNT_3"}));

    using J = nlohmann::json;
    EXPECT_EQ(decode_combine_header_rows_params(J::parse(R"({"span":2})")).value(), 2u);
    EXPECT_EQ(decode_combine_header_rows_params(J::parse("{}")).value(), 1u);
    EXPECT_EQ(decode_combine_header_rows_params(J::parse("[3]")).value(), 3u);
    for (const char* bad : {R"({"span":-1})", R"({"other":1})", R"({"span":1.5})", "[1,2]"})
        EXPECT_EQ(decode_combine_header_rows_params(J::parse(bad)).error().message(), "decoding combine_header_rows params") << bad;
    EXPECT_EQ(decode_row_transform_params(J::parse(R"({"rows":[1,3]})")).value(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(decode_row_transform_params(J::parse(R"({"rows":[0]})")).error().message(), "drop_rows uses 1-based row numbers");
    EXPECT_EQ(decode_row_transform_params(J::parse("{}")).error().message(), "decoding drop_rows params");

    Dir d;
    std::string in = d.write("r.csv", "title\na,b\n1,2,3\n");
    auto t = reshape_header_rows(in, ',', 2, 1);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "writing data row to reshaped CSV");
}

}  // namespace
}  // namespace korvane::commands::csv_to_parquet
