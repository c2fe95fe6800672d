#include "services/wb/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::wb {
namespace {

constexpr std::string_view kGoldenDir = "src/services/wb/golden";

using namespace platform::cli::testing;

std::expected<WbArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane wb"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_wb_args(w, env_of(std::move(env)));
}

TEST(WbArgs, HelpDefaultsAndValues) {
    expect_stdout_exit(parse({"-h"}), golden(kGoldenDir, "wb_help.txt"));
    // No variable reaches the worker's options.
    auto d = parse({}, {{"KORVANE_WB_BIND", "0.0.0.0:1"}, {"KORVANE_WB_CONFIG", "/c"}, {"WB_CONFIG", "/c"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bind, "127.0.0.1:8118");
    EXPECT_FALSE(d->config);

    auto w = parse({"--config", "b.json", "--bind=127.0.0.1:9"});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->config, std::filesystem::path("b.json"));
    EXPECT_EQ(w->bind, "127.0.0.1:9");
}

TEST(WbArgs, Refusals) {
    constexpr std::string_view usage = "korvane wb [OPTIONS]";
    EXPECT_EQ(error_message(parse({"--token", "x"}), usage), "unexpected argument '--token' found");
    EXPECT_EQ(error_message(parse({"--config"}), usage),
              "a value is required for '--config <CONFIG>' but none was supplied");
}

}  // namespace
}  // namespace korvane::wb
