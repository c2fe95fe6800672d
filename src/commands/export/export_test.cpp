#include <regex>

#include <gtest/gtest.h>

#include "commands/export/export.hpp"

namespace korvane::commands::export_ {
namespace {

TEST(ExportChunks, RowAndByteLimits) {
    using V = std::vector<std::uint64_t>;
    auto batches = [](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> l) {
        std::vector<Batch> out;
        for (auto [r, b] : l) out.push_back({r, b});
        return out;
    };
    struct Case {
        std::vector<Batch> in;
        std::optional<std::uint64_t> rows, bytes;
        V want;
    };
    std::vector<Case> cases = {
        // Whatever the batch sizes, every chunk but the last holds the row limit.
        {batches({{2500, 0}}), 1000, std::nullopt, {1000, 1000, 500}},
        {batches({{300, 0}, {300, 0}, {300, 0}, {300, 0}, {300, 0}, {300, 0}, {300, 0}, {300, 0}, {100, 0}}), 1000,
         std::nullopt, {1000, 1000, 500}},
        {batches({{2000, 0}}), 1000, std::nullopt, {1000, 1000}},
        // One byte: a row per chunk, also for rows whose estimate alone passes the limit.
        {batches({{3, 300}}), std::nullopt, 1, {1, 1, 1}},
        // 10 bytes a row, 35 allowed: three rows, the fourth would pass the limit.
        {batches({{8, 80}}), std::nullopt, 35, {3, 3, 2}},
        // Both limits: whichever comes first.
        {batches({{10, 100}}), 4, 25, {2, 2, 2, 2, 2}},
        {batches({{10, 100}}), 3, 1000, {3, 3, 3, 1}},
        // Empty batches are skipped; nothing at all writes nothing.
        {batches({{0, 0}, {2, 2}, {0, 0}}), 5, std::nullopt, {2}},
        {{}, 5, std::nullopt, {}},
        // A byte estimate rounds up per row and is at least 1.
        {batches({{4, 1}}), std::nullopt, 2, {2, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_chunks(c.in, c.rows, c.bytes), c.want);
}

TEST(ExportNames, OutputFilesChunksAndBuckets) {
    const std::string u = "U";
    EXPECT_EQ(output_file_path("out/", "2024/05/a.parquet", false, u), "out/U.parquet");
    EXPECT_EQ(output_file_path("out///", "a.parquet", false, u), "out/U.parquet");
    EXPECT_EQ(output_file_path("out/", "2024/05/a.parquet", true, u), "out/2024/05/a.parquet");
    EXPECT_EQ(chunk_file_path("out/", "data/in/2024/05/a.parquet", "2024/05/a.parquet", false, 3, u),
              "out/a-part-000003-U.parquet");
    EXPECT_EQ(chunk_file_path("out", "x/2024/05/a.parquet", "2024/05/a.parquet", true, 3, u),
              "out/2024/05/a/part-000003-U.parquet");
    EXPECT_EQ(chunk_file_path("out", "x/A.PARQUET", "A.PARQUET", false, 1234567, u), "out/A.PARQUET-part-1234567-U.parquet");
    EXPECT_EQ(file_stem(""), "part");
    EXPECT_EQ(relative_to_root("data/in/2024/a.parquet", "data/in"), "2024/a.parquet");
    EXPECT_EQ(relative_to_root("other/a.parquet", "data/in"), "other/a.parquet");
    EXPECT_EQ(relative_to_root("data/in/a.parquet", "data/in/a.parquet"), "");
    EXPECT_EQ(bucket_dir("out//", 0), "out/bucket=0000");
    EXPECT_EQ(bucket_dir("out", 12), "out/bucket=0012");
    EXPECT_EQ(bucket_dir("out", 12345), "out/bucket=12345");
    EXPECT_EQ(bracket_list({"a", "b \"q\"", "c\\d", "e\nf"}), R"(["a", "b \"q\"", "c\\d", "e\nf"])");
    std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string a = new_uuid(), b = new_uuid();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_NE(a, b);
}

TEST(ExportTasks, ObjectsArraysDefaultsAndRefusals) {
    auto tasks = parse_unload_tasks(R"([{"task_id": "a", "where_expr": "x > 1", "extra": [1]},
                                        ["b", "true", ["y", "x"]], ["c", "false"]])"
                                    "\n  ");
    ASSERT_TRUE(tasks) << tasks.error().message();
    ASSERT_EQ(tasks->size(), 3u);
    EXPECT_EQ((*tasks)[0].select_exprs, std::vector<std::string>{"*"});
    EXPECT_EQ((*tasks)[1].task_id, "b");
    EXPECT_EQ((*tasks)[1].select_exprs, (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ((*tasks)[2].where_expr, "false");
    EXPECT_TRUE(parse_unload_tasks("[]")->empty());
    for (std::string bad : {R"({"task_id": "a", "where_expr": "x"})", R"([{"task_id": "a"}])", "[] x", "",
                            R"([{"task_id": "a", "where_expr": "x", "where_expr": "y"}])", R"([["a"]])"}) {
        auto r = parse_unload_tasks(bad);
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_NE(parse_unload_tasks(R"([{"task_id": "a"}])").error().message().find("missing field `where_expr`"),
              std::string::npos);
}

TEST(ExportChecks, CombinationsInOrder) {
    auto check = [](auto set) {
        FastArgs a;
        a.common.input_path = "in";
        a.common.output_path = "out";
        set(a);
        auto s = check_export_args(a);
        return s ? std::string() : s.error().message();
    };
    using shared::ProcessingMode;
    EXPECT_EQ(check([](FastArgs&) {}), "");
    EXPECT_EQ(check([](FastArgs& a) { a.common.preserve_input_dirs = true; }),
              "Error during planning: --preserve-input-dirs is only supported in file_by_file mode");
    EXPECT_EQ(check([](FastArgs& a) {
                  a.common.preserve_input_dirs = true;
                  a.multi_task_json = "t.json";
              }),
              "");
    EXPECT_EQ(check([](FastArgs& a) {
                  a.common.split_into = 2;
                  a.common.mode = ProcessingMode::FileByFile;
                  a.multi_task_json = "t.json";
              }),
              "Error during planning: --split-into is only supported in global mode");
    // The mode check comes before the value check.
    EXPECT_EQ(check([](FastArgs& a) { a.max_rows_per_file = 0; }),
              "Error during planning: --max-rows-per-file and --max-bytes-per-file are only supported in file_by_file mode");
    EXPECT_EQ(check([](FastArgs& a) {
                  a.max_rows_per_file = 0;
                  a.common.mode = ProcessingMode::FileByFile;
              }),
              "Error during planning: --max-rows-per-file must be greater than 0");
    EXPECT_EQ(check([](FastArgs& a) {
                  a.max_bytes_per_file = 0;
                  a.max_rows_per_file = 5;
                  a.common.mode = ProcessingMode::FileByFile;
              }),
              "Error during planning: --max-bytes-per-file must be greater than 0");
}

}  // namespace
}  // namespace korvane::commands::export_
