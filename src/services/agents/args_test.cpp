#include "services/agents/args.hpp"

#include "platform/cli/testing.hpp"

namespace korvane::agents {
namespace {

constexpr std::string_view kGoldenDir = "src/services/agents/golden";

using namespace platform::cli::testing;

template <class F>
auto parse_with(F f, std::string program, Words extra, std::map<std::string, std::string> env = {}) {
    Words w{std::move(program)};
    w.insert(w.end(), extra.begin(), extra.end());
    return f(w, env_of(std::move(env)));
}
auto v4(Words extra, std::map<std::string, std::string> env = {}) {
    return parse_with([](auto& w, auto e) { return try_parse_agent_v4_args(w, e); }, "korvane agent_v4", extra, env);
}
auto v5(Words extra, std::map<std::string, std::string> env = {}) {
    return parse_with([](auto& w, auto e) { return AgentV5Cli::try_parse_from(w, e); }, "korvane agent_v5", extra, env);
}
auto mcp_(Words extra, std::map<std::string, std::string> env = {}) {
    return parse_with([](auto& w, auto e) { return try_parse_mcp_args(w, e); }, "korvane mcp", extra, env);
}

TEST(AgentArgs, HelpIsExact) {
    expect_stdout_exit(v4({"--help"}), golden(kGoldenDir, "agent_v4_help.txt"));
    expect_stdout_exit(v5({"-h"}), golden(kGoldenDir, "agent_v5_help.txt"));
    expect_stdout_exit(mcp_({"--help"}), golden(kGoldenDir, "mcp_help.txt"));
}

TEST(AgentArgs, AgentsTakeNoEnvironmentFallback) {
    auto a = v4({}, {{"AGENT_V4_CONFIG", "/c.json"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, agent_v4::Cli{});
    auto b = v5({}, {{"AGENT_V5_CONFIG", "/c.json"}});
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, AgentV5Cli{});

    auto c = v5({"--bind", "127.0.0.1:1", "--config=/x.json"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bind, "127.0.0.1:1");
    EXPECT_EQ(c->config, std::filesystem::path("/x.json"));
}

TEST(AgentArgs, McpValues) {
    auto none = mcp_({}, {{"MCP_CONFIG", "/m.json"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, mcp::Cli{});

    auto env_only = mcp_({}, {{"KORVANE_MCP_SPEC_ROOT", "/env"}, {"KORVANE_MCP_API_BASE_URL", "http://e"}});
    ASSERT_TRUE(env_only);
    EXPECT_EQ(env_only->spec_root, std::filesystem::path("/env"));
    EXPECT_EQ(env_only->api_base_url, "http://e");

    auto m = mcp_({"--spec-root", "/cli", "--allow-origin", "http://a,http://b", "--allow-origin", "http://c",
                   "--target", "runspace=http://127.0.0.1:7882", "--target", "runspace", "--target", "runspace=x",
                   "--no-auth", "--hidden-context-arg", "_ctx"},
                  {{"KORVANE_MCP_SPEC_ROOT", "/env"}});
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->spec_root, std::filesystem::path("/cli"));
    EXPECT_EQ(m->allow_origins, (Words{"http://a,http://b", "http://c"}));
    EXPECT_EQ(m->targets, (Words{"runspace=http://127.0.0.1:7882", "runspace", "runspace=x"}));
    EXPECT_TRUE(m->no_auth);
    EXPECT_EQ(m->hidden_context_arg, "_ctx");
}

TEST(AgentArgs, Refusals) {
    struct Case {
        std::string got;
        std::string message;
    };
    auto msg = [](const auto& r, std::string_view usage) { return error_message(r, usage); };
    const Case cases[] = {
        {msg(v4({"--config", "a", "--config", "b"}), "korvane agent_v4 [OPTIONS]"),
         "the argument '--config <CONFIG>' cannot be used multiple times"},
        {msg(v5({"--bind"}), "korvane agent_v5 [OPTIONS]"),
         "a value is required for '--bind <BIND>' but none was supplied"},
        {msg(v5({"--spec-root", "x"}), "korvane agent_v5 [OPTIONS]"), "unexpected argument '--spec-root' found"},
        {msg(mcp_({"--allow-origins", "x"}), "korvane mcp [OPTIONS]"), "unexpected argument '--allow-origins' found"},
        {msg(mcp_({"--targets", "x"}), "korvane mcp [OPTIONS]"), "unexpected argument '--targets' found"},
        {msg(mcp_({"--no-auth=yes"}), "korvane mcp [OPTIONS]"),
         "unexpected value 'yes' for '--no-auth' found; no more were expected"},
        {msg(mcp_({"--no-auth", "--no-auth"}), "korvane mcp [OPTIONS]"),
         "the argument '--no-auth' cannot be used multiple times"},
        {msg(mcp_({"--bind", "\xc3"}), "korvane mcp [OPTIONS]"),
         "invalid UTF-8 was detected in one or more arguments"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.message);
}

}  // namespace
}  // namespace korvane::agents
