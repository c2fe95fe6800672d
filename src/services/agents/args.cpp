#include "services/agents/args.hpp"

#include "platform/config/options.hpp"

namespace korvane::agents {

using platform::config::read_options;
using platform::cli::parse_or_exit;

using platform::cli::Arg;
using platform::cli::ArgGroup;
using platform::cli::Command;
using platform::cli::Matches;
using platform::cli::ValueParser;

namespace {

constexpr std::string_view kBindHelp = "Override the bind address declared in config";

constexpr std::string_view kMcpConfigHelp =
    "Path to a JSON config file (`mcp.config.json`). When set, fields in the file fill in any flag the caller "
    "didn't pass on the command line. The supervisor always passes this";
constexpr std::string_view kMcpBindHelp =
    "HTTP bind address (e.g. `127.0.0.1:8200`). When omitted the server runs on stdio (suitable for a child-process "
    "spawn by an MCP-aware client). Overrides `server.bind` from the config file";
constexpr std::string_view kSpecRootHelp =
    "Directory holding `*.tool.json` spec files. Every file under this tree (recursive) is loaded at boot. Required "
    "if the config file doesn't supply `spec_root`";
constexpr std::string_view kApiBaseHelp =
    "Base URL of the JSON HTTP API the tools dispatch to. Overrides `api_base_url` from the config file";
constexpr std::string_view kHiddenContextHelp =
    "Name of the JSON arg under which the embedder ships hidden context. Overrides `hidden_context_arg` from the "
    "config file. Defaults to `_korvane_context` when neither is set";
constexpr std::string_view kAllowOriginHelp =
    "Browser `Origin` values that may call the streamable-HTTP endpoint. Repeatable. Merged with `allow_origins` "
    "from the config file. Loopback origins (any port) are always permitted regardless of this flag — see the "
    "origin allow-list of the MCP HTTP transport";
constexpr std::string_view kTargetHelp =
    "Additional dispatch targets in the form `NAME=BASE_URL`. Repeatable. Tools whose `backend.target` matches "
    "`NAME` route to `BASE_URL` instead of `api_base_url`. Merged with `targets` from the JSON config; CLI entries "
    "win on conflict. Example: `--target runspace=http://127.0.0.1:7882`";
constexpr std::string_view kNoAuthHelp =
    "Treat the upstream as a NO-AUTH deployment: tools declaring `auth = bearer_from_context` dispatch with no "
    "`Authorization` header (the upstream's built-in user has full rights) instead of being rejected when the "
    "hidden context carries no bearer. Use ONLY when the upstream API runs `--no-auth`. The kiosk build waives "
    "the bearer when it is compiled; this flag is the run-time equivalent for a full build driving a stack that "
    "runs without authentication. Off ⇒ a workspace-scoped call with no bearer is a misconfiguration and is "
    "refused early";

Command config_and_bind(std::string name, std::string about, std::string config_help) {
    Command cmd(std::move(name));
    cmd.about = std::move(about);
    cmd.arg(Arg::option("config").kind(ValueParser::path()).with_help(std::move(config_help)))
        .arg(Arg::option("bind").with_help(std::string(kBindHelp)));
    return cmd;
}

template <class T>
Result<T> read_config_and_bind(const Matches& m) {
    T c;
    KV_TRY(auto config, m.get_one<std::string>("config"));
    if (config) c.config = std::filesystem::path(*config);
    KV_TRY(c.bind, m.get_one<std::string>("bind"));
    return c;
}

Result<mcp::Cli> read_mcp(const Matches& m) {
    mcp::Cli c;
    KV_TRY(auto config, m.get_one<std::string>("config"));
    if (config) c.config = std::filesystem::path(*config);
    KV_TRY(c.bind, m.get_one<std::string>("bind"));
    KV_TRY(auto spec_root, m.get_one<std::string>("spec_root"));
    if (spec_root) c.spec_root = std::filesystem::path(*spec_root);
    KV_TRY_VOID(read_options(m, c, KV_OPTION(mcp::Cli, api_base_url), KV_OPTION(mcp::Cli, hidden_context_arg)));
    KV_TRY(auto origins, m.get_many<std::string>("allow_origins"));
    if (origins) c.allow_origins = std::move(*origins);
    KV_TRY(auto targets, m.get_many<std::string>("targets"));
    if (targets) c.targets = std::move(*targets);
    KV_TRY(c.no_auth, m.get_flag("no_auth"));
    return c;
}

void group_all(Command& cmd, std::string id) {
    std::vector<std::string> ids;
    for (const Arg& a : cmd.args) ids.push_back(a.id);
    cmd.group(ArgGroup{.id = std::move(id), .members = std::move(ids), .multiple = true, .required = false});
}

}  // namespace

Command agent_v4_command() {
    Command cmd = config_and_bind(
        "korvane agent_v4", "agent_v4 — generic, spec-driven agent runtime",
        "Explicit path to `agent_v4.config.json`. When unset the `AGENT_V4_CONFIG` environment variable must be set; "
        "the runtime fails closed otherwise");
    group_all(cmd, "Cli");
    return cmd;
}

std::expected<agent_v4::Cli, platform::cli::Exit> try_parse_agent_v4_args(std::span<const std::string> words,
                                                                          const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<agent_v4::Cli>(agent_v4_command(), words, env,
                                                      read_config_and_bind<agent_v4::Cli>);
}

agent_v4::Cli parse_agent_v4_args(std::span<const std::string> words) {
    return parse_or_exit(try_parse_agent_v4_args(words));
}

Command mcp_command() {
    Command cmd("korvane mcp");
    cmd.about = "Korvane MCP server (own MCP protocol layer, spec-driven)";
    cmd.arg(Arg::option("config").kind(ValueParser::path()).with_help(std::string(kMcpConfigHelp)))
        .arg(Arg::option("bind").with_help(std::string(kMcpBindHelp)))
        .arg(Arg::option("spec_root")
                 .kind(ValueParser::path())
                 .env_var("KORVANE_MCP_SPEC_ROOT")
                 .with_help(std::string(kSpecRootHelp)))
        .arg(Arg::option("api_base_url").env_var("KORVANE_MCP_API_BASE_URL").with_help(std::string(kApiBaseHelp)))
        .arg(Arg::option("hidden_context_arg").with_help(std::string(kHiddenContextHelp)))
        .arg(Arg::option("allow_origins").long_("allow-origin").repeat().with_help(std::string(kAllowOriginHelp)))
        .arg(Arg::option("targets").long_("target").value("NAME=URL").repeat().with_help(std::string(kTargetHelp)))
        .arg(Arg::flag("no_auth").with_help(std::string(kNoAuthHelp)));
    group_all(cmd, "Cli");
    return cmd;
}

std::expected<mcp::Cli, platform::cli::Exit> try_parse_mcp_args(std::span<const std::string> words,
                                                                const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<mcp::Cli>(mcp_command(), words, env, read_mcp);
}

mcp::Cli parse_mcp_args(std::span<const std::string> words) { return parse_or_exit(try_parse_mcp_args(words)); }

Command agent_v5_command() {
    return config_and_bind(
        "korvane agent_v5", "agent_v5 — next-generation spec-driven agent runtime (scaffold)",
        "Explicit path to `agent_v5.config.json`. When unset the `AGENT_V5_CONFIG` environment variable must be set; "
        "the runtime fails closed otherwise");
}

std::expected<AgentV5Cli, platform::cli::Exit> AgentV5Cli::try_parse_from(std::span<const std::string> words,
                                                                          const platform::cli::EnvLookup& env) {
    return platform::cli::parse_record<AgentV5Cli>(agent_v5_command(), words, env, read_config_and_bind<AgentV5Cli>);
}

AgentV5Cli AgentV5Cli::parse_from(std::span<const std::string> words) { return parse_or_exit(try_parse_from(words)); }

}  // namespace korvane::agents
