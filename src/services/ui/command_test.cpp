#include "services/ui/command.hpp"

#include "services/ui/config.hpp"
#include "platform/cli/testing.hpp"

namespace korvane::ui {
namespace {

constexpr std::string_view kGoldenDir = "src/services/ui/golden";

using namespace platform::cli::testing;

std::expected<UiArgs, platform::cli::Exit> parse(Words extra, std::map<std::string, std::string> env = {}) {
    Words w{"korvane ui"};
    w.insert(w.end(), extra.begin(), extra.end());
    return try_parse_ui_args(w, env_of(std::move(env)));
}

TEST(UiArgs, HelpAndDefaults) {
    expect_stdout_exit(parse({"--help"}), golden(kGoldenDir, "ui_help.txt"));
    auto u = parse({});
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, UiArgs{});
    EXPECT_EQ(u->bind, "127.0.0.1:8080");
    EXPECT_EQ(u->static_dir, "");
    EXPECT_EQ(u->api_proxy_url, "http://127.0.0.1:8090");
}

// A parsed value equal to its built-in default yields to the section, wherever it came from.
TEST(UiArgs, LayeringOverTheSection) {
    ui::UiConfig section{.bind = "0.0.0.0:9000", .static_dir = "/ui", .api_proxy_url = "http://h:1"};
    struct Case {
        Words words;
        std::map<std::string, std::string> env;
        UiArgs want;
    };
    const Case cases[] = {
        {{}, {}, {"0.0.0.0:9000", "/ui", "http://h:1"}},
        {{"--static-dir", "", "--api-proxy-url", "http://127.0.0.1:8090"},
         {{"KORVANE_UI_BIND", "127.0.0.1:8080"}},
         {"0.0.0.0:9000", "/ui", "http://h:1"}},
        {{"--static-dir", "/mine", "--api-proxy-url", "http://127.0.0.1:8090/"},
         {{"KORVANE_UI_BIND", "127.0.0.1:9001"}},
         {"127.0.0.1:9001", "/mine", "http://127.0.0.1:8090/"}},
        {{"--bind", "127.0.0.1:7"}, {{"KORVANE_UI_BIND", "127.0.0.1:9001"}}, {"127.0.0.1:7", "/ui", "http://h:1"}},
    };
    for (const Case& c : cases) {
        auto u = parse(c.words, c.env);
        ASSERT_TRUE(u) << u.error().text;
        EXPECT_EQ(ui::apply_ui_config(*u, section), c.want);
    }
    auto plain = parse({});
    ASSERT_TRUE(plain);
    EXPECT_EQ(ui::apply_ui_config(*plain, ui::UiConfig{}), UiArgs{});
}

TEST(UiArgs, Refusals) {
    constexpr std::string_view usage = "korvane ui [OPTIONS]";
    EXPECT_EQ(error_message(parse({"--port", "1"}), usage), "unexpected argument '--port' found");
    EXPECT_EQ(error_message(parse({"--bind"}), usage), "a value is required for '--bind <BIND>' but none was supplied");
    EXPECT_EQ(error_message(parse({"--bind", "a", "--bind=b"}), usage),
              "the argument '--bind <BIND>' cannot be used multiple times");
    EXPECT_EQ(error_message(parse({"serve"}), usage), "unexpected argument 'serve' found");
}

}  // namespace
}  // namespace korvane::ui
