#include "services/pipeline/command.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::pipeline {
namespace {

constexpr std::string_view kGoldenDir = "src/services/pipeline/golden";

using namespace platform::cli::testing;

std::expected<PipelineArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane pipeline"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_pipeline_args(w, env_of(std::move(env)));
}

TEST(PipelineArgs, HelpMatchesGoldenFiles) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "pipeline_help.txt"));
    expect_stdout_exit(parse({"help"}), golden(kGoldenDir, "pipeline_help.txt"));
    for (std::string sub : {"validate", "run", "status", "list", "events", "serve"}) {
        expect_stdout_exit(parse({sub, "--help"}), golden(kGoldenDir, "pipeline_" + sub + "_help.txt"));
        expect_stdout_exit(parse({"help", sub}), golden(kGoldenDir, "pipeline_" + sub + "_help.txt"));
    }
    expect_stdout_exit(parse({"events", "tail", "--help"}), golden(kGoldenDir, "pipeline_events_tail_help.txt"));
    expect_stdout_exit(parse({"events", "emit", "--help"}), golden(kGoldenDir, "pipeline_events_emit_help.txt"));

    for (const Words& bare : {Words{}, Words{"events"}}) {
        auto r = parse(bare);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 2);
        EXPECT_EQ(r.error().text, golden(kGoldenDir, bare.empty() ? "pipeline_help.txt" : "pipeline_events_help.txt"));
    }
}

TEST(PipelineArgs, SubcommandRecords) {
    auto run = parse({"run", "spec.yaml"});
    ASSERT_TRUE(run);
    EXPECT_EQ(std::get<PipelineRunArgs>(run->subcommand), PipelineRunArgs{.spec = "spec.yaml"});

    const std::map<std::string, std::string> env{{"KORVANE_PLUGINS_DIR", "/env/plugins"}};
    auto run_env = parse({"run", "s.json", "--input", "raw=a.csv", "--input", "ref=b.csv", "--no-cache"}, env);
    ASSERT_TRUE(run_env);
    const auto& r = std::get<PipelineRunArgs>(run_env->subcommand);
    EXPECT_EQ(r.inputs, (Words{"raw=a.csv", "ref=b.csv"}));
    EXPECT_TRUE(r.no_cache);
    EXPECT_EQ(r.plugins_dir, "/env/plugins");
    auto validate = parse({"validate", "s.json", "--print", "--plugins-dir", "/cli"}, env);
    ASSERT_TRUE(validate);
    EXPECT_EQ(std::get<PipelineValidateArgs>(validate->subcommand),
              (PipelineValidateArgs{.spec = "s.json", .print = true, .plugins_dir = "/cli"}));

    auto list = parse({"list", "--limit", "0"});
    ASSERT_TRUE(list);
    EXPECT_EQ(std::get<PipelineListArgs>(list->subcommand).limit, 0u);
    EXPECT_EQ(std::get<PipelineListArgs>(parse({"list"})->subcommand).limit, 20u);

    auto status = parse({"status", "r1", "--json"});
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<PipelineStatusArgs>(status->subcommand), (PipelineStatusArgs{.run_id = "r1", .json = true}));

    auto tail = parse({"events", "tail", "anything", "--filter", "run_id:eq:r1"});
    ASSERT_TRUE(tail);
    const auto& t = std::get<PipelineEventsTailArgs>(std::get<PipelineEventsArgs>(tail->subcommand));
    EXPECT_EQ(t.schema, "anything");
    EXPECT_EQ(*t.filter, "run_id:eq:r1");
    EXPECT_EQ(t.limit, 20u);

    auto emit = parse({"events", "emit", "pipeline_runs", "{}", "--data-root", "d"});
    ASSERT_TRUE(emit);
    EXPECT_EQ(std::get<PipelineEventsEmitArgs>(std::get<PipelineEventsArgs>(emit->subcommand)),
              (PipelineEventsEmitArgs{.schema = "pipeline_runs", .body = "{}", .data_root = "d"}));

    auto serve = parse({"serve"});
    ASSERT_TRUE(serve);
    EXPECT_EQ(std::get<PipelineServeArgs>(serve->subcommand), PipelineServeArgs{});
}

TEST(PipelineArgs, UsageErrors) {
    struct Case {
        Words words;
        std::string_view usage;
        std::string message;
    };
    const Case cases[] = {
        {{"status"}, "korvane pipeline status [OPTIONS] <RUN_ID>",
         "the following required arguments were not provided:\n  <RUN_ID>"},
        {{"events", "emit", "pipeline_runs"}, "korvane pipeline events emit [OPTIONS] <SCHEMA> <BODY>",
         "the following required arguments were not provided:\n  <BODY>"},
        {{"list", "--limit", "-1"}, "korvane pipeline list [OPTIONS]",
         "a value is required for '--limit <LIMIT>' but none was supplied"},
        {{"list", "--limit=-1"}, "korvane pipeline list [OPTIONS]",
         "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
        {{"run", "s", "--run-root", "a", "--run-root", "b"}, "korvane pipeline run [OPTIONS] <SPEC>",
         "the argument '--run-root <RUN_ROOT>' cannot be used multiple times"},
        {{"serve", "--limit", "3"}, "korvane pipeline serve [OPTIONS]", "unexpected argument '--limit' found"},
        {{"events", "head"}, "korvane pipeline events <COMMAND>", "unrecognized subcommand 'head'"},
        {{"launch"}, "korvane pipeline <COMMAND>", "unrecognized subcommand 'launch'"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message(parse(c.words), c.usage), c.message);
}

}  // namespace
}  // namespace korvane::pipeline
