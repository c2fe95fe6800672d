#include "services/toolhost/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::toolhost {
namespace {

constexpr std::string_view kGoldenDir = "src/services/toolhost/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane toolhost [OPTIONS] --plugin-dir <PLUGIN_DIR> --token <TOKEN>";

std::expected<ToolhostServeArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane toolhost"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_toolhost_args(w, env_of(std::move(env)));
}

TEST(ToolhostArgs, HelpNamesButNeverShowsTheTokenVariable) {
    auto r = parse({"--help"}, {{"KORVANE_TOOLHOST_TOKEN", "sekrit"}});
    expect_stdout_exit(r, golden(kGoldenDir, "toolhost_help.txt"));
    EXPECT_EQ(r.error().text.find("sekrit"), std::string::npos);
    auto bind_shown = parse({"--help"}, {{"KORVANE_TOOLHOST_BIND", "127.0.0.1:1"}});
    ASSERT_FALSE(bind_shown);
    EXPECT_NE(bind_shown.error().text.find("[env: KORVANE_TOOLHOST_BIND=127.0.0.1:1]"), std::string::npos);
}

TEST(ToolhostArgs, DefaultsAndEnvironment) {
    auto r = parse({"--plugin-dir", "p", "--token", "t", "--python", "/usr/bin/python3", "--bind", "0.0.0.0:8140"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->bind, "0.0.0.0:8140");
    EXPECT_EQ(r->plugin_dir, "p");
    EXPECT_EQ(r->token, "t");
    EXPECT_EQ(*r->python, "/usr/bin/python3");
    EXPECT_FALSE(r->lock_file || r->state_dir || r->cgroup_root);
    EXPECT_EQ(r->max_active, 1u);
    EXPECT_EQ(r->memory_mb, 1024u);
    EXPECT_EQ(r->temporary_disk_mb, 1024u);
    EXPECT_EQ(r->output_mb, 512u);
    EXPECT_EQ(r->cpu_threads, 2u);
    EXPECT_EQ(r->deadline_secs, 300u);

    std::map<std::string, std::string> env{{"KORVANE_TOOLHOST_TOKEN", "from-env"},
                                           {"KORVANE_TOOLHOST_PLUGIN_DIR", "/plugins/x"},
                                           {"KORVANE_TOOLHOST_TEMPORARY_DISK_MB", "5"}};
    auto from_env = parse({}, env);
    ASSERT_TRUE(from_env) << from_env.error().text;
    EXPECT_EQ(from_env->token, "from-env");
    EXPECT_EQ(from_env->plugin_dir, "/plugins/x");
    EXPECT_EQ(from_env->temporary_disk_mb, 1024u);

    env["KORVANE_TOOLHOST_TEMP_DISK_MB"] = "64";
    auto cli_wins = parse({"--token", "cli", "--deadline-secs", "+30", "--max-active", "0"}, env);
    ASSERT_TRUE(cli_wins);
    EXPECT_EQ(cli_wins->token, "cli");
    EXPECT_EQ(cli_wins->temporary_disk_mb, 64u);
    EXPECT_EQ(cli_wins->deadline_secs, 30u);
    EXPECT_EQ(cli_wins->max_active, 0u);
}

TEST(ToolhostArgs, UsageErrors) {
    const Words base{"--plugin-dir", "p", "--token", "t"};
    auto with = [&](Words more) {
        Words w = base;
        w.insert(w.end(), more.begin(), more.end());
        return w;
    };
    const std::pair<Words, std::string> cases[] = {
        {{}, "the following required arguments were not provided:\n  --plugin-dir <PLUGIN_DIR>\n  --token <TOKEN>"},
        {{"serve", "--plugin-dir", "p", "--token", "t"}, "unexpected argument 'serve' found"},
        {with({"--memory-mb", "-5"}), "a value is required for '--memory-mb <MEMORY_MB>' but none was supplied"},
        {with({"--memory-mb=-5"}), "invalid value '-5' for '--memory-mb <MEMORY_MB>': invalid digit found in string"},
        {with({"--cpu-threads", "1e3"}),
         "invalid value '1e3' for '--cpu-threads <CPU_THREADS>': invalid digit found in string"},
        {with({"--output-mb="}), "invalid value '' for '--output-mb <OUTPUT_MB>': cannot parse integer from empty string"},
        {with({"--deadline-secs", "18446744073709551616"}),
         "invalid value '18446744073709551616' for '--deadline-secs <DEADLINE_SECS>': number too large to fit in "
         "target type"},
        {with({"--token", "again"}), "the argument '--token <TOKEN>' cannot be used multiple times"},
    };
    for (const auto& [words, message] : cases) EXPECT_EQ(error_message(parse(words), kUsage), message);
}

}  // namespace
}  // namespace korvane::toolhost
