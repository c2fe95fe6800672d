// Option sets of the agent services (agent_v4, agent_v5) and the MCP server. Depends on platform/cli only.
#pragma once

#include <filesystem>

#include "platform/cli/option_set.hpp"

namespace korvane::agents {

namespace agent_v4 {
// Options of `agent_v4`. No option has a default: the service fills gaps from its own config file.
struct Cli {
    std::optional<std::filesystem::path> config;
    std::optional<std::string> bind;

    friend bool operator==(const Cli&, const Cli&) = default;
};
}  // namespace agent_v4

namespace mcp {
// Options of `mcp`. `targets` keeps each NAME=BASE_URL entry as typed; the server splits it.
struct Cli {
    std::optional<std::filesystem::path> config;
    std::optional<std::string> bind;
    std::optional<std::filesystem::path> spec_root;
    std::optional<std::string> api_base_url;
    std::optional<std::string> hidden_context_arg;
    std::vector<std::string> allow_origins;
    std::vector<std::string> targets;
    bool no_auth = false;

    friend bool operator==(const Cli&, const Cli&) = default;
};
}  // namespace mcp

// Options of `agent_v5`.
struct AgentV5Cli {
    std::optional<std::filesystem::path> config;
    std::optional<std::string> bind;

    friend bool operator==(const AgentV5Cli&, const AgentV5Cli&) = default;

    // Help and errors end the process.
    static AgentV5Cli parse_from(std::span<const std::string> words);
    static std::expected<AgentV5Cli, platform::cli::Exit> try_parse_from(
        std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
};

platform::cli::Command agent_v4_command();
std::expected<agent_v4::Cli, platform::cli::Exit> try_parse_agent_v4_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
agent_v4::Cli parse_agent_v4_args(std::span<const std::string> words);

platform::cli::Command mcp_command();
std::expected<mcp::Cli, platform::cli::Exit> try_parse_mcp_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
mcp::Cli parse_mcp_args(std::span<const std::string> words);

platform::cli::Command agent_v5_command();

}  // namespace korvane::agents
