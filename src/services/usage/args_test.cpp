#include "services/usage/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::usage {
namespace {

constexpr std::string_view kGoldenDir = "src/services/usage/golden";

using namespace platform::cli::testing;

std::expected<UsageArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane usage"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_usage_args(w, env_of());
}

TEST(UsageArgs, HelpMatchesGoldenFiles) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "usage_help.txt"));
    expect_stdout_exit(parse({"help"}), golden(kGoldenDir, "usage_help.txt"));
    expect_stdout_exit(parse({"help", "serve"}), golden(kGoldenDir, "usage_serve_help.txt"));
    expect_stdout_exit(parse({"rollup", "--help"}), golden(kGoldenDir, "usage_rollup_help.txt"));
    auto bare = parse({});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().status, 2);
    EXPECT_EQ(bare.error().text, golden(kGoldenDir, "usage_help.txt"));
}

TEST(UsageArgs, Records) {
    auto serve = parse({"serve"});
    ASSERT_TRUE(serve);
    const auto& s = std::get<UsageServeArgs>(*serve);
    EXPECT_EQ(s.mode, "ingest");
    EXPECT_EQ(s.bind, "127.0.0.1:9080");
    EXPECT_EQ(s.ledger_url, "http://127.0.0.1:9081");
    EXPECT_FALSE(s.require_https);
    EXPECT_EQ(s.dedup_window, 100000u);

    // Mode and period are the run's to check, not the parser's.
    auto local = parse({"serve", "--mode", "local", "--require-https", "--dedup-window", "+5"});
    ASSERT_TRUE(local);
    EXPECT_EQ(std::get<UsageServeArgs>(*local).mode, "local");
    EXPECT_TRUE(std::get<UsageServeArgs>(*local).require_https);
    EXPECT_EQ(std::get<UsageServeArgs>(*local).dedup_window, 5u);

    auto rollup = parse({"rollup", "--period", "Day"});
    ASSERT_TRUE(rollup);
    const auto& r = std::get<UsageRollupArgs>(*rollup);
    EXPECT_EQ(r.since_hours, 25u);
    EXPECT_EQ(r.period, "Day");
    EXPECT_EQ(r.ledger_url, "http://127.0.0.1:9081");
}

TEST(UsageArgs, UsageErrors) {
    constexpr std::string_view serve_usage = "korvane usage serve [OPTIONS]";
    constexpr std::string_view rollup_usage = "korvane usage rollup [OPTIONS]";
    struct Case {
        Words words;
        std::string_view usage;
        std::string message;
    };
    const Case cases[] = {
        {{"serve", "--require-https=true"}, serve_usage,
         "unexpected value 'true' for '--require-https' found; no more were expected"},
        {{"serve", "--dedup-window", "lots"}, serve_usage,
         "invalid value 'lots' for '--dedup-window <DEDUP_WINDOW>': invalid digit found in string"},
        {{"rollup", "--since-hours", "18446744073709551616"}, rollup_usage,
         "invalid value '18446744073709551616' for '--since-hours <SINCE_HOURS>': number too large to fit in target "
         "type"},
        {{"rollup", "--period"}, rollup_usage, "a value is required for '--period <PERIOD>' but none was supplied"},
        {{"ingest"}, "korvane usage <COMMAND>", "unrecognized subcommand 'ingest'"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), c.usage), c.message);
}

}  // namespace
}  // namespace korvane::usage
