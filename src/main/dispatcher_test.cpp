#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "main/command_table.hpp"
#include "platform/async/async.hpp"

namespace korvane::cli {
namespace {

using Args = std::vector<std::string>;

platform::async::Task<int> throws_after_suspending() {
    auto job = [] { return 0; };
    co_await platform::async::blocking(std::move(job));
    throw std::runtime_error("boom in a command");
}

TEST(GuardExceptions, ReportsAnEscapingExceptionAndExitsOne) {
    EXPECT_EQ(guard_exceptions([] { return 7; }), 7);
    EXPECT_EXIT(guard_exceptions([]() -> int { throw std::logic_error("bad state"); }), ::testing::ExitedWithCode(1),
                "^error: unexpected exception: bad state\n$");
    EXPECT_EXIT(guard_exceptions([]() -> int { throw 42; }), ::testing::ExitedWithCode(1),
                "^error: unexpected exception: unknown exception\n$");
    // Thrown on a runtime worker and carried out by block_on, as from a command.
    EXPECT_EXIT(
        {
            platform::async::Runtime rt;
            guard_exceptions([&] { return rt.block_on(throws_after_suspending()); });
        },
        ::testing::ExitedWithCode(1), "^error: unexpected exception: boom in a command\n$");
}

TEST(GlobalScan, FindsConfigAndCommandWord) {
    struct Case {
        Args args;
        std::optional<std::string> env;
        std::optional<std::string> config;
        std::optional<std::string> command;
        Args rest;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt, std::nullopt, {}},
        {{"--config", "a.toml"}, std::nullopt, "a.toml", std::nullopt, {}},
        {{"--config=", "query"}, std::nullopt, "", "query", {}},
        {{"--config", "a", "--config=b", "api", "--config", "c"}, std::nullopt, "b", "api", {"--config", "c"}},
        {{"-x", "--config", "a"}, std::nullopt, std::nullopt, "-x", {"--config", "a"}},
        {{"", "y"}, std::nullopt, std::nullopt, "", {"y"}},
        {{"help"}, "env.toml", "env.toml", "help", {}},
        {{"help"}, "", std::nullopt, "help", {}},
        {{"--config", "f.toml", "help"}, "env.toml", "f.toml", "help", {}},
    };
    for (const auto& c : cases) {
        auto r = scan_global_args(c.args, c.env);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->config, c.config);
        EXPECT_EQ(r->command, c.command);
        EXPECT_EQ(r->rest, c.rest);
    }
    auto bad = scan_global_args({"--config"}, "env.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "--config requires a path");
}

TEST(ArgvBuilders, DropOneLeadingServeForServices) {
    EXPECT_EQ(build_service_argv("korvane keyvault", {"serve", "serve", "--bind", "x"}),
              (Args{"korvane keyvault", "serve", "--bind", "x"}));
    EXPECT_EQ(build_service_argv("korvane api", {}), (Args{"korvane api"}));
    EXPECT_EQ(build_command_argv("korvane pipeline", {"serve", "--bind", "x"}),
              (Args{"korvane pipeline", "serve", "--bind", "x"}));
}

TEST(CommandTable, AliasesShareTheirCanonicalSource) {
    struct Case {
        std::string_view word, source, program;
        bool drops_serve;
    };
    for (const Case& c : std::vector<Case>{{"inspect", "fetch", "korvane inspect", false},
                                           {"key-vault", "keyvault", "korvane keyvault", true},
                                           {"agent-v5", "agent_v5", "korvane agent_v5", true},
                                           {"csv2parquet", "csv-to-parquet", "korvane csv-to-parquet", false},
                                           {"xlsx-to-parquet", "excel-to-parquet", "korvane excel-to-parquet", false},
                                           {"pipeline", "pipeline", "korvane pipeline", false}}) {
        const CommandEntry* e = find_command(c.word);
        ASSERT_NE(e, nullptr) << c.word;
        EXPECT_EQ(e->source, c.source);
        EXPECT_EQ(e->program, c.program);
        EXPECT_EQ(e->drops_serve, c.drops_serve);
    }
    EXPECT_EQ(find_command("browse"), nullptr);
    EXPECT_EQ(find_command("Tap"), nullptr);
    EXPECT_EQ(command_not_built("tap", "svc-tap").message(),
              "the `tap` command is not built into this binary (rebuild with `--features svc-tap`, or use the "
              "default `full` build)");
}

}  // namespace
}  // namespace korvane::cli
