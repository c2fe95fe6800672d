// The `tool` command's option sets. Depends on platform/cli only.
#pragma once

#include <filesystem>
#include <variant>

#include "platform/cli/option_set.hpp"

namespace korvane::tools {

// `tool list`
struct ToolListArgs {
    bool json = false;
};

// `tool run`
struct ToolRunArgs {
    std::string name;
    std::vector<std::string> inputs;
    std::filesystem::path out;
    std::optional<std::string> params;
    std::optional<std::filesystem::path> params_file;
    std::uint64_t memory_mb = 512;
    std::optional<std::filesystem::path> work_dir;
};

using ToolCommand = std::variant<ToolListArgs, ToolRunArgs>;

struct ToolCli {
    ToolCommand command;
};

// Adds `list` and `run` to the top command.
void tool_subcommand_definitions(platform::cli::Command& top);
// The `tool` command: a subcommand is required and no words at all show the help.
platform::cli::Command tool_command();
Result<ToolCommand> read_tool_options(const platform::cli::Matches& m);
std::expected<ToolCli, platform::cli::Exit> try_parse_tool_command(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Words: "korvane tool" then the words after `tool`; help and errors end the process.
ToolCli parse_tool_command(std::span<const std::string> words);

// How a data tool run from the command line reports progress: one line each on standard error.
struct ConsoleProgressReporter {
    // "[count/total] message" or "[count] message", with the line break.
    static std::string progress_line(std::uint64_t count, std::optional<std::uint64_t> total, std::string_view message);
    void progress(std::uint64_t count, std::optional<std::uint64_t> total, std::string_view message) const;
    void message(std::string_view text) const;
};

}  // namespace korvane::tools
