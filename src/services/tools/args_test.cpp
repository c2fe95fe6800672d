#include "services/tools/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::tools {
namespace {

constexpr std::string_view kGoldenDir = "src/services/tools/golden";

using namespace platform::cli::testing;

std::expected<ToolCli, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane tool"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_tool_command(w, env_of());
}

TEST(ToolArgs, HelpOfTheTreeMatchesGoldenFiles) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "tool_help.txt"));
    expect_stdout_exit(parse({"help"}), golden(kGoldenDir, "tool_help.txt"));
    expect_stdout_exit(parse({"run", "--help"}), golden(kGoldenDir, "tool_run_help.txt"));
    expect_stdout_exit(parse({"help", "run"}), golden(kGoldenDir, "tool_run_help.txt"));
    expect_stdout_exit(parse({"list", "-h"}), golden(kGoldenDir, "tool_list_help.txt"));

    auto bare = parse({});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().status, 2);
    EXPECT_FALSE(bare.error().to_stdout());
    EXPECT_EQ(bare.error().text, golden(kGoldenDir, "tool_help.txt"));
}

TEST(ToolArgs, ListAndRunRecords) {
    auto list = parse({"list"});
    ASSERT_TRUE(list);
    EXPECT_FALSE(std::get<ToolListArgs>(list->command).json);
    auto json = parse({"list", "--json"});
    ASSERT_TRUE(json);
    EXPECT_TRUE(std::get<ToolListArgs>(json->command).json);

    auto run = parse({"run", "join", "--input", "left=a.parquet", "--out", "o", "--input", "x=y=z", "--memory-mb", "+64",
                      "--params", "{\"k\":1}"});
    ASSERT_TRUE(run) << run.error().text;
    const auto& r = std::get<ToolRunArgs>(run->command);
    EXPECT_EQ(r.name, "join");
    EXPECT_EQ(r.inputs, (Words{"left=a.parquet", "x=y=z"}));
    EXPECT_EQ(r.out, "o");
    EXPECT_EQ(*r.params, "{\"k\":1}");
    EXPECT_FALSE(r.params_file);
    EXPECT_EQ(r.memory_mb, 64u);
    EXPECT_FALSE(r.work_dir);

    auto plain = parse({"run", "dedup", "--out", "o", "--params", "{}", "--params-file", "p.json", "--work-dir", "w"});
    ASSERT_TRUE(plain);
    const auto& p = std::get<ToolRunArgs>(plain->command);
    EXPECT_TRUE(p.inputs.empty());
    EXPECT_EQ(p.memory_mb, 512u);
    EXPECT_EQ(*p.params_file, "p.json");
    EXPECT_EQ(*p.work_dir, "w");
}

TEST(ToolArgs, UsageErrorsNameTheSubcommand) {
    constexpr std::string_view run_usage = "korvane tool run [OPTIONS] --out <OUT> <NAME>";
    struct Case {
        Words words;
        std::string_view usage;
        std::string message;
    };
    const Case cases[] = {
        {{"run", "--out", "o"}, run_usage, "the following required arguments were not provided:\n  <NAME>"},
        {{"run", "dedup"}, run_usage, "the following required arguments were not provided:\n  --out <OUT>"},
        {{"run", "dedup", "--out", "o", "--memory-mb", "-1"}, run_usage,
         "a value is required for '--memory-mb <MEMORY_MB>' but none was supplied"},
        {{"run", "dedup", "--out", "o", "--memory-mb", "1.5"}, run_usage,
         "invalid value '1.5' for '--memory-mb <MEMORY_MB>': invalid digit found in string"},
        {{"run", "dedup", "--out", "o", "--memory-mb="}, run_usage,
         "invalid value '' for '--memory-mb <MEMORY_MB>': cannot parse integer from empty string"},
        {{"run", "dedup", "--out", "o", "--out", "p"}, run_usage,
         "the argument '--out <OUT>' cannot be used multiple times"},
        {{"run", "dedup", "extra", "--out", "o"}, run_usage, "unexpected argument 'extra' found"},
        {{"walk"}, "korvane tool <COMMAND>", "unrecognized subcommand 'walk'"},
        {{"list", "--table"}, "korvane tool list [OPTIONS]", "unexpected argument '--table' found"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), c.usage), c.message);
}

TEST(ToolArgs, ReaderWithoutSubcommandFails) {
    platform::cli::Command top("tool");
    auto m = platform::cli::parse(top, Words{"korvane tool"}, env_of());
    ASSERT_TRUE(m);
    EXPECT_EQ(read_tool_options(*m).error().message(), "a subcommand is required but one was not provided");
}

TEST(ToolArgs, ProgressLines) {
    EXPECT_EQ(ConsoleProgressReporter::progress_line(3, std::nullopt, "loading"), "[3] loading\n");
    EXPECT_EQ(ConsoleProgressReporter::progress_line(3, 10, "loading"), "[3/10] loading\n");
}

}  // namespace
}  // namespace korvane::tools
