#include "commands/query/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::commands::query {

using platform::cli::logical_processor_count_text;
using shared::CommonArgs;
using shared::ProcessingMode;
namespace {

constexpr std::string_view kGoldenDir = "src/commands/query/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane query [OPTIONS] --input-path <INPUT_PATH> --output-path <OUTPUT_PATH>";

std::expected<QueryArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane query", "--input-path", "in", "--output-path", "out"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_query_args(w, env_of());
}

TEST(QueryArgs, HelpTextsMatchGoldenFiles) {
    expect_stdout_exit(try_parse_query_args(Words{"korvane query", "--help"}, env_of()), golden(kGoldenDir, "query_help.txt"));
    expect_stdout_exit(try_parse_query_args(Words{"korvane query", "-h"}, env_of()), golden(kGoldenDir, "query_help_short.txt"));
    expect_stdout_exit(try_parse_query_args(Words{"korvane query", "--version"}, env_of()), "korvane 0.8.2\n");
}

TEST(QueryArgs, DefaultsOfTheSharedAndOwnOptions) {
    auto q = parse({});
    ASSERT_TRUE(q) << q.error().text;
    const CommonArgs& c = q->common;
    EXPECT_EQ(c.input_path, "in");
    EXPECT_EQ(c.output_path, "out");
    EXPECT_EQ(c.mode, ProcessingMode::Global);
    EXPECT_EQ(std::to_string(c.concurrency), logical_processor_count_text());
    EXPECT_EQ(c.select, Words{"*"});
    EXPECT_FALSE(c.partition_by);
    EXPECT_FALSE(c.hash_partition_on);
    EXPECT_FALSE(c.hash_buckets);
    EXPECT_EQ(c.aws_region, "us-west-2");
    EXPECT_FALSE(c.filter_file_aws_region);
    EXPECT_TRUE(c.filter_by_file_contents.empty());
    EXPECT_EQ(c.filter_action, "exclude");
    EXPECT_EQ(c.filter_match, "substring");
    EXPECT_FALSE(c.limit);
    EXPECT_EQ(q->query_kind, QueryKind::Rows);
    EXPECT_FALSE(q->columns);
    EXPECT_FALSE(q->group_by);
    EXPECT_FALSE(q->explode);
    EXPECT_EQ(q->output_formats, std::vector<OutputFormat>{OutputFormat::Parquet});
    EXPECT_FALSE(q->output_format);
}

TEST(QueryArgs, ListsSplitAtCommasAndKeepCommandLineOrder) {
    auto q = parse({"--select", "a,b", "--select", "c", "--partition-by", "day,region", "--filter-by-file-contents",
                    "code:a.txt;b.txt,name:c.txt", "--columns", "x", "--columns", "y,z", "--group-by", "topic_id,region",
                    "--explode", "all_phones_country_codes=phone_cc", "--aggregates",
                    "countries=string_agg(personal_country_alpha3 || '(' || cnt || ')', ',')", "--output-formats", "csv",
                    "--output-formats", "json", "--output-format", "json", "--query-kind", "count-distinct",
                    "--concurrency", "+3", "--mode", "file-by-file"});
    ASSERT_TRUE(q) << q.error().text;
    EXPECT_EQ(q->common.select, (Words{"a", "b", "c"}));
    EXPECT_EQ(*q->common.partition_by, (Words{"day", "region"}));
    EXPECT_EQ(q->common.filter_by_file_contents, (Words{"code:a.txt;b.txt", "name:c.txt"}));
    EXPECT_EQ(*q->columns, (Words{"x", "y", "z"}));
    EXPECT_EQ(*q->group_by, (Words{"topic_id", "region"}));
    EXPECT_EQ(*q->explode, (Words{"all_phones_country_codes=phone_cc"}));
    EXPECT_EQ(*q->aggregates, "countries=string_agg(personal_country_alpha3 || '(' || cnt || ')', ',')");
    EXPECT_EQ(q->output_formats, (std::vector<OutputFormat>{OutputFormat::Csv, OutputFormat::Json}));
    EXPECT_EQ(q->output_format, OutputFormat::Json);
    EXPECT_EQ(q->query_kind, QueryKind::CountDistinct);
    EXPECT_EQ(q->common.concurrency, 3u);
    EXPECT_EQ(q->common.mode, ProcessingMode::FileByFile);

    auto all = parse({"--output-formats", "parquet,csv,json"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->output_formats,
              (std::vector<OutputFormat>{OutputFormat::Parquet, OutputFormat::Csv, OutputFormat::Json}));
}

TEST(QueryArgs, AcceptedCombinations) {
    const Words cases[] = {
        {"--sql", "SELECT 1"},
        {"--sql", "SELECT 1", "--output-formats", "csv", "--non-recursive", "--limit", "5"},
        {"--hash-partition-on", "id"},
        {"--hash-buckets", "0", "--hash-partition-on", "id"},
        {"--split-into", "4", "--mode", "file-by-file"},
        {"--aggregates", "a=count(*)", "--query-kind", "rows"},
        {"--concurrency", "0"},
    };
    for (const Words& w : cases) EXPECT_TRUE(parse(w)) << w.front();
    auto sql = parse({"--sql", "SELECT 1"});
    EXPECT_EQ(sql->query_kind, QueryKind::Rows);
}

TEST(QueryArgs, RefusedWordsWithTheParsersMessage) {
    struct Case {
        Words words;
        std::string message;
    };
    const Case cases[] = {
        {{"--query-kind", "Count"},
         "invalid value 'Count' for '--query-kind <QUERY_KIND>'\n"
         "  [possible values: rows, count, distinct, count-distinct, aggregate]"},
        {{"--query-kind", "countdistinct"},
         "invalid value 'countdistinct' for '--query-kind <QUERY_KIND>'\n"
         "  [possible values: rows, count, distinct, count-distinct, aggregate]"},
        {{"--output-formats", "csv,xml"},
         "invalid value 'xml' for '--output-formats <OUTPUT_FORMATS>'\n  [possible values: parquet, csv, json]"},
        {{"--mode", "Global"}, "invalid value 'Global' for '--mode <MODE>'\n  [possible values: global, file-by-file]"},
        {{"--filter-action", "Include"},
         "invalid value 'Include' for '--filter-action <FILTER_ACTION>'\n  [possible values: exclude, include]"},
        {{"--sql", "x", "--query-kind", "rows"}, "the argument '--sql <SQL>' cannot be used with '--query-kind <QUERY_KIND>'"},
        {{"--distinct", "--sql", "x"}, "the argument '--distinct' cannot be used with '--sql <SQL>'"},
        {{"--sql", "x", "--columns", "x"}, "the argument '--sql <SQL>' cannot be used with '--columns <COLUMNS>'"},
        {{"--distinct", "--distinct"}, "the argument '--distinct' cannot be used multiple times"},
        {{"--hash-buckets", "8"},
         "the following required arguments were not provided:\n  --hash-partition-on <HASH_PARTITION_ON>"},
        {{"--hash-buckets", "4294967296", "--hash-partition-on", "id"},
         "invalid value '4294967296' for '--hash-buckets <HASH_BUCKETS>': 4294967296 is not in 0..=4294967295"},
        {{"--split-into", "4", "--partition-by", "day"},
         "the argument '--split-into <N>' cannot be used with '--partition-by <PARTITION_BY>'"},
        {{"--split-into", "4", "--hash-buckets", "8", "--hash-partition-on", "id"},
         "the argument '--split-into <N>' cannot be used with '--hash-buckets <HASH_BUCKETS>'"},
        {{"--partition-by", "day", "--hash-buckets", "8", "--hash-partition-on", "id"},
         "the argument '--partition-by <PARTITION_BY>' cannot be used with '--hash-buckets <HASH_BUCKETS>'"},
        {{"--limit", "ten"}, "invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"--silent=true"}, "unexpected value 'true' for '--silent' found; no more were expected"},
        {{"--aggregates"}, "a value is required for '--aggregates <AGGREGATES>' but none was supplied"},
        {{"--nope"}, "unexpected argument '--nope' found"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), kUsage), c.message);
    EXPECT_EQ(error_message(try_parse_query_args(Words{"korvane query"}, env_of()), kUsage),
              "the following required arguments were not provided:\n  --input-path <INPUT_PATH>\n  --output-path "
              "<OUTPUT_PATH>");
}

TEST(QueryArgsDeathTest, OuterEntryPrintsAndEndsTheProcess) {
    const Words help{"korvane query", "--help"};
    EXPECT_EXIT(parse_query_args(help), ::testing::ExitedWithCode(0), "");
    const Words bad{"korvane query", "--query-kind", "Count"};
    EXPECT_EXIT(parse_query_args(bad), ::testing::ExitedWithCode(2),
                "error: invalid value 'Count' for '--query-kind <QUERY_KIND>'");
}

}  // namespace
}  // namespace korvane::commands::query
