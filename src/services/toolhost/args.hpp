#pragma once

#include <filesystem>

#include "platform/cli/option_set.hpp"

namespace korvane::toolhost {

// Options of `toolhost`: one plugin execution host. The host validates its budgets itself.
struct ToolhostServeArgs {
    std::string bind{"127.0.0.1:8140"};
    std::filesystem::path plugin_dir;
    // Secret: never shown in help, logs or messages.
    std::string token;
    std::optional<std::filesystem::path> python;
    std::optional<std::filesystem::path> lock_file;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> cgroup_root;
    std::size_t max_active = 1;
    std::size_t memory_mb = 1024;
    std::size_t temporary_disk_mb = 1024;
    std::size_t output_mb = 512;
    std::size_t cpu_threads = 2;
    std::uint64_t deadline_secs = 300;
};

// Words: "korvane toolhost" then the words after `toolhost` (no `serve` word).
platform::cli::Command toolhost_command();
Result<ToolhostServeArgs> read_toolhost_args(const platform::cli::Matches& m);
std::expected<ToolhostServeArgs, platform::cli::Exit> try_parse_toolhost_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
ToolhostServeArgs parse_toolhost_args(std::span<const std::string> words);

}  // namespace korvane::toolhost
