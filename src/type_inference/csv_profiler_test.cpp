#include "type_inference/csv_profiler.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace korvane::type_inference {
namespace {

std::string write(const std::string& name, const std::string& text) {
    auto p = std::filesystem::temp_directory_path() / fmt::format("kv-profile-{}-{}", ::getpid(), name);
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

TEST(CsvProfile, CountsTypesAndViolations) {
    std::string text = "x,n,e\n";
    for (int i = 0; i < 12; ++i) text += "1,NULL,-\n";
    for (int i = 0; i < 12; ++i) text += "abc,\\N,N/A\n";
    text += "2.5,,na\n";
    auto p = profile_csv(write("a.csv", text), ',', true, std::nullopt).value();
    EXPECT_EQ(p.rows, 25u);
    ASSERT_EQ(p.columns.size(), 3u);
    EXPECT_EQ(p.columns[0].type.display(), "MIXED (Float64 + 10 violations)");
    EXPECT_EQ(p.columns[0].violations.size(), 10u);
    EXPECT_EQ(p.columns[0].min, "1");
    EXPECT_EQ(p.columns[0].max, "2.5");
    EXPECT_EQ(p.columns[0].samples, (std::vector<std::string>{"1", "abc", "2.5"}));
    EXPECT_EQ(p.columns[1].nulls, 25u);
    EXPECT_EQ(p.columns[1].type.display(), "Null (all empty)");
    EXPECT_EQ(p.columns[2].empties, 25u);
    EXPECT_EQ(p.to_json()["issue_count"], 1);
}

TEST(CsvProfile, RowLimitHeaderOnlyAndSplitting) {
    std::string text = "a\n";
    for (int i = 0; i < 25000; ++i) text += "1\n";
    auto p = profile_csv(write("b.csv", text), ',', true, std::nullopt).value();
    EXPECT_EQ(p.rows, 25000u);
    EXPECT_EQ(p.columns[0].total, 10000u);

    p = profile_csv(write("c.csv", "a,b\n"), ',', true, 1000).value();
    EXPECT_EQ(p.rows, 0u);
    EXPECT_EQ(p.columns[1].type.display(), "Utf8");
    EXPECT_EQ(profile_csv(write("d.csv", ""), ',', true, 1000).error().message(), "CSV file is empty");
    EXPECT_EQ(split_csv_line("a,\"b,c\",d", ','), (std::vector<std::string>{"a", "b,c", "d"}));

    p = profile_csv(write("e.csv", "1,2\n3,4,5\n"), ',', false, 1000).value();
    EXPECT_EQ(p.columns.size(), 2u);
    EXPECT_EQ(p.columns[0].name, "col_0");
    EXPECT_EQ(p.rows, 2u);
}

}  // namespace
}  // namespace korvane::type_inference
