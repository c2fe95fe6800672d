#include "commands/fetch/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::commands::fetch {

using platform::cli::logical_processor_count_text;
namespace {

constexpr std::string_view kGoldenDir = "src/commands/fetch/golden";

using namespace platform::cli::testing;

std::expected<FetcherArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane fetch", "--input-path", "in"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_fetch_args(w, env_of());
}

TEST(FetchArgs, HelpAndVersionNeedNoInputPath) {
    expect_stdout_exit(try_parse_fetch_args(Words{"korvane fetch", "--help"}, env_of()), golden(kGoldenDir, "fetch_help.txt"));
    expect_stdout_exit(try_parse_fetch_args(Words{"korvane inspect", "--version"}, env_of()), "korvane 0.8.2\n");
    auto inspect = try_parse_fetch_args(Words{"korvane inspect", "-h"}, env_of());
    ASSERT_FALSE(inspect);
    EXPECT_NE(inspect.error().text.find("Usage: korvane inspect [OPTIONS] --input-path <INPUT_PATH>\n"),
              std::string::npos);
}

TEST(FetchArgs, Defaults) {
    auto f = parse({});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->aws_region, "us-east-1");
    EXPECT_EQ(f->sample_limit, 10u);
    EXPECT_EQ(std::to_string(f->concurrency), logical_processor_count_text());
    EXPECT_TRUE(f->filters.empty());
    EXPECT_TRUE(f->distinct.empty());
    EXPECT_FALSE(f->approx_distinct);
    EXPECT_FALSE(f->where_expr);
}

TEST(FetchArgs, OccurrencesTakeEveryFollowingValue) {
    auto f = parse({"--filter", "state=CA,NY,TX", "city=Oslo", "--distinct", "a,b", "c", "--sample-limit", "+0",
                    "--where-expr", "x > 1"});
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->filters, (Words{"state=CA,NY,TX", "city=Oslo"}));
    EXPECT_EQ(f->distinct, (Words{"a", "b", "c"}));
    EXPECT_EQ(f->sample_limit, 0u);
    EXPECT_EQ(*f->where_expr, "x > 1");

    auto empty = parse({"--distinct", "--silent"});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->distinct.empty());
    EXPECT_TRUE(empty->silent);

    auto approx = parse({"--approx-distinct"});
    ASSERT_TRUE(approx);
    EXPECT_TRUE(approx->approx_distinct);

    // The approximate counts are taken for the --distinct columns, so the two go together.
    for (Words words : {Words{"--approx-distinct", "--distinct", "a,b"}, Words{"--distinct", "a,b", "--approx-distinct"}}) {
        auto both = parse(words);
        ASSERT_TRUE(both);
        EXPECT_TRUE(both->approx_distinct);
        EXPECT_EQ(both->distinct, (std::vector<std::string>{"a", "b"}));
    }
}

TEST(FetchArgs, Refusals) {
    constexpr std::string_view usage = "korvane fetch [OPTIONS] --input-path <INPUT_PATH>";
    struct Case {
        Words words;
        std::string message;
    };
    const Case cases[] = {
        {{"--sample-limit", "-1"}, "a value is required for '--sample-limit <SAMPLE_LIMIT>' but none was supplied"},
        {{"--concurrency", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--concurrency <CONCURRENCY>': number too large to fit in target type"},
        {{"--silent=1"}, "unexpected value '1' for '--silent' found; no more were expected"},
        {{"--output-path", "x"}, "unexpected argument '--output-path' found"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), usage), c.message);
}

}  // namespace
}  // namespace korvane::commands::fetch
