#include "commands/gen_events/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::commands::gen_events {
namespace {

constexpr std::string_view kGoldenDir = "src/commands/gen_events/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane gen-events [OPTIONS] --config <CONFIG>";

std::expected<GenEventsArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane gen-events"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_gen_events_command(w, env_of(std::move(env)));
}

TEST(GenEventsArgs, HelpShowsValueHelpAndEnvironment) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "gen_events_help.txt"));
    auto with_env = parse({"--help"}, {{"KORVANE_CONFIG", "/etc/k.toml"}});
    ASSERT_FALSE(with_env);
    EXPECT_NE(with_env.error().text.find("[env: KORVANE_CONFIG=/etc/k.toml]"), std::string::npos);
    auto short_help = parse({"-h"});
    ASSERT_FALSE(short_help);
    EXPECT_NE(short_help.error().text.find("[default: jsonl] [possible values: jsonl, batch, json]"), std::string::npos);
}

TEST(GenEventsArgs, ConfigComesFromOptionOrEnvironment) {
    auto from_env = parse({}, {{"KORVANE_CONFIG", "env.toml"}});
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->config, "env.toml");
    EXPECT_EQ(from_env->count, 100u);
    EXPECT_EQ(from_env->cardinality, 8u);
    EXPECT_EQ(from_env->seed, 0u);
    EXPECT_EQ(from_env->format, GenEventsFormat::jsonl);
    EXPECT_TRUE(from_env->field_overrides.empty());
    EXPECT_FALSE(from_env->schema_id || from_env->start || from_env->end);

    auto both = parse({"--config", "cli.toml"}, {{"KORVANE_CONFIG", "env.toml"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->config, "cli.toml");

    EXPECT_EQ(error_message(parse({}), kUsage),
              "the following required arguments were not provided:\n  --config <CONFIG>");
}

TEST(GenEventsArgs, ValuesAndRefusals) {
    auto g = parse({"--config", "c.toml", "--count", "0", "--format", "json", "--seed", "18446744073709551615", "--field",
                    "a=x,,y", "--field", "a=z", "--start", "1700000000000", "--schema-id", "s"});
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ(g->count, 0u);
    EXPECT_EQ(g->format, GenEventsFormat::json);
    EXPECT_EQ(g->seed, 18446744073709551615ull);
    EXPECT_EQ(g->field_overrides, (Words{"a=x,,y", "a=z"}));
    EXPECT_EQ(*g->start, "1700000000000");

    struct Case {
        Words words;
        std::string message;
    };
    const Case cases[] = {
        {{"--format", "JSONL"},
         "invalid value 'JSONL' for '--format <FORMAT>'\n  [possible values: jsonl, batch, json]"},
        {{"--seed", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--seed <SEED>': number too large to fit in target type"},
        {{"--count", "-1"}, "a value is required for '--count <COUNT>' but none was supplied"},
        {{"--cardinality", "x"}, "invalid value 'x' for '--cardinality <CARDINALITY>': invalid digit found in string"},
        {{"--count", "1", "--count", "2"}, "the argument '--count <COUNT>' cannot be used multiple times"},
        {{"stray"}, "unexpected argument 'stray' found"},
    };
    for (const Case& c : cases) {
        Words w{"--config", "c.toml"};
        w.insert(w.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(error_message(parse(w), kUsage), c.message);
    }
}

}  // namespace
}  // namespace korvane::commands::gen_events
