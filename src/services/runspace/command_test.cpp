#include "services/runspace/command.hpp"

#include "platform/cli/testing.hpp"
#include "platform/config/section_test_support.hpp"

namespace korvane::runspace {
namespace {

constexpr std::string_view kGoldenDir = "src/services/runspace/golden";

using namespace platform::cli::testing;

constexpr std::string_view kUsage = "korvane runspace [OPTIONS]";

std::expected<RunspaceArgs, platform::cli::Exit> parse(Words extra) {
    Words w{"korvane runspace"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_runspace_args(w, env_of());
}

TEST(RunspaceArgs, HelpMatchesGoldenFile) { expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "runspace_help.txt")); }

TEST(RunspaceArgs, Records) {
    auto r = parse({});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, RunspaceArgs{});
    EXPECT_EQ(r->llm_language, "");

    auto full = parse({"--keyvault", "a=http://127.0.0.1:7881", "--keyvault", "b=x,c=y", "--max-rows", "+5",
                       "--llm-api-key", "k", "--bind", "   ", "--keyvault", "default"});
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(full->keyvaults, (Words{"a=http://127.0.0.1:7881", "b=x,c=y", "default"}));
    EXPECT_EQ(full->max_rows, 5u);
    EXPECT_EQ(*full->llm_api_key, "k");
    EXPECT_EQ(full->bind, "   ");
}

TEST(RunspaceArgs, ParseErrorsNeverEchoTheApiKey) {
    const std::pair<Words, std::string> cases[] = {
        {{"--max-rows", "-5"}, "a value is required for '--max-rows <MAX_ROWS>' but none was supplied"},
        {{"--llm-timeout-secs", "ten"},
         "invalid value 'ten' for '--llm-timeout-secs <LLM_TIMEOUT_SECS>': invalid digit found in string"},
        {{"--bind", "a", "--bind", "b"}, "the argument '--bind <BIND>' cannot be used multiple times"},
        {{"--llm-api-key", "sk-1", "--llm-api-key", "sk-2"},
         "the argument '--llm-api-key <KEY>' cannot be used multiple times"},
        {{"--llm-api-key", "sk-\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--svc-token", "t"}, "unexpected argument '--svc-token' found"},
    };
    for (const auto& [words, message] : cases) EXPECT_EQ(error_message(parse(words), kUsage), message);
}

TEST(RunspaceArgs, SectionFillsWhatTheCommandLineLeftAtItsDefault) {
    auto cfg = platform::config::testing::read_section<RunspaceConfig>(
        "[runspace]\nmax_rows = 5000\nkeyvaults = [\"x=http://x\", \"y=http://y\"]\nllm_model = \"   \"\n"
        "llm_language = \"\"\nsvc_token = \"tok\"\n");
    ASSERT_TRUE(cfg) << cfg.error().message();
    struct Case {
        Words words;
        std::uint64_t max_rows;
        std::size_t keyvaults;
    };
    const Case cases[] = {
        {{}, 5000, 2},
        {{"--max-rows", "1000"}, 5000, 2},
        {{"--max-rows", "999", "--keyvault", "only=http://o"}, 999, 1},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.words);
        ASSERT_TRUE(parsed);
        RunspaceArgs r = runspace::apply_runspace_config(*parsed, *cfg);
        EXPECT_EQ(r.max_rows, c.max_rows);
        EXPECT_EQ(r.keyvaults.size(), c.keyvaults);
        EXPECT_FALSE(r.llm_model);
        EXPECT_EQ(r.llm_language, "");
        EXPECT_EQ(r.svc_token, "tok");
    }
    auto zero = platform::config::testing::read_section<RunspaceConfig>("[runspace]\nmax_rows = 0\n");
    ASSERT_TRUE(zero);
    EXPECT_EQ(runspace::apply_runspace_config(*parse({}), *zero).max_rows, 1000u);
}

}  // namespace
}  // namespace korvane::runspace
