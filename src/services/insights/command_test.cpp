#include "services/insights/command.hpp"

#include "platform/config/section_test_support.hpp"
#include "platform/cli/testing.hpp"

namespace korvane::insights {
namespace {

constexpr std::string_view kGoldenDir = "src/services/insights/golden";

using namespace platform::cli::testing;

std::expected<InsightsArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane insights"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_insights_args(w, env_of(std::move(env)));
}

TEST(InsightsArgs, HelpMatchesGoldenFiles) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "insights_help.txt"));
}

TEST(InsightsArgs, DefaultsAndPrecedence) {
    auto r = parse({});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, InsightsArgs{});
    EXPECT_EQ(r->bind, "0.0.0.0:8084");
    EXPECT_EQ(r->scan_row_budget, 2000000u);
    EXPECT_EQ(r->aws_region, "us-west-2");

    std::map<std::string, std::string> env{{"KORVANE_INSIGHTS_SCAN_ROW_BUDGET", "10"},
                                           {"AWS_PROFILE", "prod"},
                                           {"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}};
    auto e = parse({"--scan-row-budget", "20"}, env);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->scan_row_budget, 20u);
    EXPECT_EQ(*e->aws_profile, "prod");
    EXPECT_EQ(*e->gcp_service_account, "/k.json");
    EXPECT_EQ(parse({}, env)->scan_row_budget, 10u);
}

TEST(InsightsArgs, ParseErrors) {
    constexpr std::string_view usage = "korvane insights [OPTIONS]";
    EXPECT_EQ(error_message(parse({"--max-files-per-scan", "-1"}), usage),
              "a value is required for '--max-files-per-scan <MAX_FILES_PER_SCAN>' but none was supplied");
    EXPECT_EQ(error_message(parse({}, {{"KORVANE_INSIGHTS_EXEC_TIMEOUT_SECS", "soon"}}), usage),
              "invalid value 'soon' for '--exec-timeout-secs <EXEC_TIMEOUT_SECS>': invalid digit found in string");
    EXPECT_EQ(error_message(parse({"--datasets", "x"}), usage), "unexpected argument '--datasets' found");
}

TEST(InsightsArgs, SectionLayeringAndChecks) {
    auto cfg = platform::config::testing::read_section<InsightsConfig>("[insights]\nbind = \"127.0.0.1:1\"\nscan_row_budget = 0\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto typed = parse({"--bind", "0.0.0.0:8084"});
    ASSERT_TRUE(typed);
    InsightsArgs layered = insights::apply_insights_config(*typed, *cfg);
    EXPECT_EQ(layered.bind, "127.0.0.1:1");
    EXPECT_EQ(layered.scan_row_budget, 0u);
    EXPECT_EQ(insights::validate_insights_config(layered).error().message(), "insights.scan_row_budget must be > 0");
}

TEST(InsightsArgs, ServiceConfigCheck) {
    auto check = [](std::string_view text, std::map<std::string, std::string> env = {}) {
        return validate_insights_service_config(text, env_of(std::move(env)));
    };
    EXPECT_EQ(check(""), "missing [insights] section");
    EXPECT_EQ(check("[api]\nbind = \"x\"\n"), "missing [insights] section");
    auto syntax = check("[insights\n");
    ASSERT_TRUE(syntax);
    EXPECT_TRUE(syntax->starts_with("invalid TOML: ")) << *syntax;
    EXPECT_EQ(check("[insights]\n"), std::nullopt);
    EXPECT_EQ(check("[insights]\nmax_treemap_slices = 0\n"), "insights.max_treemap_slices must be > 0");
    EXPECT_EQ(check("[insights]\n[[insights.datasets]]\nid = \"a\"\nname = \"A\"\npath = \"/a\"\n"
                    "[[insights.datasets]]\nid = \"a\"\nname = \"B\"\npath = \"/b\"\n"),
              "insights.datasets: duplicate id `a`");
    // The environment of the calling process takes part, as it would for the started service.
    auto env_bad = check("[insights]\n", {{"KORVANE_INSIGHTS_SCAN_ROW_BUDGET", "x"}});
    ASSERT_TRUE(env_bad);
    EXPECT_TRUE(env_bad->starts_with("error: invalid value 'x' for '--scan-row-budget <SCAN_ROW_BUDGET>'")) << *env_bad;
}

}  // namespace
}  // namespace korvane::insights
