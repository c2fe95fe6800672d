#include "commands/export/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::commands::export_ {
namespace {

constexpr std::string_view kGoldenDir = "src/commands/export/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane export [OPTIONS] --input-path <INPUT_PATH> --output-path <OUTPUT_PATH>";

std::expected<FastArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane export", "--input-path", "in", "--output-path", "out"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_export_args(w, env_of());
}

TEST(ExportArgs, HelpMatchesGoldenFileAndShortHelpIsTheSame) {
    expect_stdout_exit(try_parse_export_args(Words{"korvane export", "--help"}, env_of()), golden(kGoldenDir, "export_help.txt"));
    expect_stdout_exit(try_parse_export_args(Words{"korvane export", "-h"}, env_of()), golden(kGoldenDir, "export_help.txt"));
    expect_stdout_exit(try_parse_export_args(Words{"korvane export", "-V"}, env_of()), "korvane 0.8.2\n");
}

TEST(ExportArgs, PipelineWordListGivesDefaultsElsewhere) {
    auto f = try_parse_export_args(Words{"korvane export", "--input-path", "s3://b/in", "--output-path", "/tmp/out",
                                         "--silent"},
                                   env_of());
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->common.input_path, "s3://b/in");
    EXPECT_EQ(f->common.output_path, "/tmp/out");
    EXPECT_TRUE(f->common.silent);
    EXPECT_EQ(f->common.select, Words{"*"});
    EXPECT_FALSE(f->non_recursive);
    EXPECT_FALSE(f->multi_task_json);
    EXPECT_FALSE(f->max_rows_per_file);
    EXPECT_FALSE(f->max_bytes_per_file);
}

TEST(ExportArgs, ChunkLimits) {
    struct Ok {
        Words words;
        std::optional<std::uint64_t> rows;
        std::optional<std::uint64_t> bytes;
    };
    const Ok ok[] = {
        {{"--max-rows-per-file", "1000000"}, 1000000, std::nullopt},
        {{"--max-rows-per-file", "+5"}, 5, std::nullopt},
        {{"--max-rows-per-file", "0"}, 0, std::nullopt},
        {{"--max-rows-per-file", "18446744073709551615"}, 18446744073709551615ull, std::nullopt},
        {{"--max-rows-per-file", "1000", "--max-bytes-per-file", "1000000", "--mode", "global"}, 1000, 1000000},
    };
    for (const Ok& c : ok) {
        auto f = parse(c.words);
        ASSERT_TRUE(f) << f.error().text;
        EXPECT_EQ(f->max_rows_per_file, c.rows);
        EXPECT_EQ(f->max_bytes_per_file, c.bytes);
    }
    auto missing = parse({"--multi-task-json", "/no/such/file.json"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing->multi_task_json, "/no/such/file.json");

    struct Bad {
        Words words;
        std::string message;
    };
    const Bad bad[] = {
        {{"--max-rows-per-file", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--max-rows-per-file <ROWS>': number too large to fit in target type"},
        {{"--max-rows-per-file", "1e6"}, "invalid value '1e6' for '--max-rows-per-file <ROWS>': invalid digit found in string"},
        {{"--max-rows-per-file=-5"}, "invalid value '-5' for '--max-rows-per-file <ROWS>': invalid digit found in string"},
        {{"--max-bytes-per-file", "64MB"},
         "invalid value '64MB' for '--max-bytes-per-file <BYTES>': invalid digit found in string"},
        {{"--max-rows-per-file", "1000", "--split-into", "4"},
         "the argument '--max-rows-per-file <ROWS>' cannot be used with '--split-into <N>'"},
        {{"--partition-by", "day", "--max-bytes-per-file", "10"},
         "the argument '--partition-by <PARTITION_BY>' cannot be used with '--max-bytes-per-file <BYTES>'"},
        {{"--max-rows-per-file", "1000", "--hash-buckets", "8", "--hash-partition-on", "id"},
         "the argument '--max-rows-per-file <ROWS>' cannot be used with '--hash-buckets <HASH_BUCKETS>'"},
        {{"--non-recursive", "--non-recursive"}, "the argument '--non-recursive' cannot be used multiple times"},
        {{"--multi-task-json", "a", "--multi-task-json", "b"},
         "the argument '--multi-task-json <PATH>' cannot be used multiple times"},
    };
    for (const Bad& c : bad) EXPECT_EQ(error_message(parse(c.words), kUsage), c.message);
}

}  // namespace
}  // namespace korvane::commands::export_
