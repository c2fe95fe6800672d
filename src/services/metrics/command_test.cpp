#include "services/metrics/command.hpp"

#include "platform/cli/testing.hpp"
#include "platform/config/section_test_support.hpp"

namespace korvane::metrics {
namespace {

constexpr std::string_view kGoldenDir = "src/services/metrics/golden";

using namespace platform::cli::testing;

std::expected<MetricsArgs, platform::cli::Exit> parse_metrics(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane metrics"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_metrics_args(w, env_of(std::move(env)));
}

TEST(MetricsArgs, HelpMatchesGoldenFile) {
    expect_stdout_exit(parse_metrics({"--help"}), golden(kGoldenDir, "metrics_help.txt"));
}

TEST(MetricsArgs, BindAndSection) {
    auto r = parse_metrics({}, {{"KORVANE_METRICS_BIND", "127.0.0.1:9000"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bind, "127.0.0.1:9000");
    EXPECT_EQ(r->sample_interval_secs, 5u);
    EXPECT_EQ(error_message(parse_metrics({"--sample-interval-secs", "1"}), "korvane metrics [OPTIONS]"),
              "unexpected argument '--sample-interval-secs' found");

    auto cfg = platform::config::testing::read_section<MetricsConfig>("[metrics]\nbind = \"127.0.0.1:1\"\nsample_interval_secs = 0\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto layered = apply_metrics_config(*parse_metrics({}), *cfg);
    ASSERT_TRUE(layered);
    EXPECT_EQ(layered->bind, "127.0.0.1:1");
    EXPECT_EQ(validate_metrics_config(*layered).error().message(), "metrics.sample_interval_secs must be > 0");
}

}  // namespace
}  // namespace korvane::metrics
