#include "services/api/serve_args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::api {
namespace {

using namespace platform::cli::testing;
using EnvWrites = std::vector<std::pair<std::string, std::string>>;

EnvWrites ui_writes(const std::string& ui_bind, const std::string& api_bind) {
    return {{"KORVANE_UI_BIND", ui_bind}, {"KORVANE_UI_API_PROXY_URL", "http://" + api_bind}};
}

TEST(ServeArgs, WordsBecomeAnApiCommandLine) {
    api::ApiConfig section;
    section.auto_start = {"metrics"};
    struct Case {
        Words words;
        std::string bind;
        std::optional<std::string> root;
        std::optional<std::string> fs_root;
        bool no_auth;
        EnvWrites writes;
        Words auto_start;
    };
    const Words started{"ui", "runspace"};
    const Case cases[] = {
        {{}, "0.0.0.0:7877", {}, {}, false, ui_writes("0.0.0.0:7878", "0.0.0.0:7877"), started},
        {{"--bind", "127.0.0.1:9000", "--ui-bind", "127.0.0.1:9001"}, "127.0.0.1:9000", {}, {}, false,
         ui_writes("127.0.0.1:9001", "127.0.0.1:9000"), started},
        {{"--no-ui"}, "0.0.0.0:7877", {}, {}, false, {}, {"metrics"}},
        {{"--bind"}, "0.0.0.0:7877", {}, {}, false, ui_writes("0.0.0.0:7878", "0.0.0.0:7877"), started},
        {{"--root", "/data", "--root"}, "0.0.0.0:7877", {}, {}, false, ui_writes("0.0.0.0:7878", "0.0.0.0:7877"), started},
        {{"--bind", "--no-ui"}, "--no-ui", {}, {}, false, ui_writes("0.0.0.0:7878", "--no-ui"), started},
        {{"--bind=1.2.3.4:5", "extra"}, "0.0.0.0:7877", {}, {}, false, ui_writes("0.0.0.0:7878", "0.0.0.0:7877"), started},
        {{"--root", "/r", "--fs-root", "/f", "--no-auth", "--bind", "a", "--bind", "b"}, "b", "/r", "/f", true,
         ui_writes("0.0.0.0:7878", "b"), started},
    };
    for (const Case& c : cases) {
        auto s = try_parse_serve_args(c.words, env_of(), section);
        ASSERT_TRUE(s) << s.error().text;
        EXPECT_EQ(s->api.bind, c.bind);
        EXPECT_EQ(s->api.root, c.root);
        EXPECT_EQ(s->api.fs_root, c.fs_root.has_value() ? c.fs_root : c.root);  // layering folds --root in
        EXPECT_EQ(s->api.no_auth, c.no_auth);
        EXPECT_EQ(s->env_writes, c.writes);
        EXPECT_EQ(s->api.auto_start, c.auto_start);
    }
}

TEST(ServeArgs, TheFileBindTakesOverOnlyFromTheApiDefault) {
    api::ApiConfig section;
    section.bind = "10.0.0.1:1";
    auto kept = try_parse_serve_args(Words{}, env_of(), section);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->api.bind, "0.0.0.0:7877");

    auto replaced = try_parse_serve_args(Words{"--bind", "127.0.0.1:8090"}, env_of(), section);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->api.bind, "10.0.0.1:1");
    EXPECT_EQ(replaced->env_writes, ui_writes("0.0.0.0:7878", "10.0.0.1:1"));
}

TEST(ServeArgs, ApiEnvironmentStillAppliesAndCanFail) {
    auto ok = try_parse_serve_args(Words{}, env_of({{"KORVANE_API_RUN_HISTORY", "7"}, {"KORVANE_API_BIND", "x:1"}}),
                                   api::ApiConfig{});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->api.run_history, 7u);
    EXPECT_EQ(ok->api.bind, "0.0.0.0:7877");  // the generated --bind wins over the variable

    auto bad = try_parse_serve_args(Words{}, env_of({{"KORVANE_API_MAX_CONCURRENT_RUNS", "abc"}}), api::ApiConfig{});
    EXPECT_EQ(error_message(bad, "korvane api [OPTIONS]"),
              "invalid value 'abc' for '--max-concurrent-runs <MAX_CONCURRENT_RUNS>': invalid digit found in string");
}

}  // namespace
}  // namespace korvane::api
