// The `wb` command's options. Depends on platform/cli only.
#pragma once

#include <filesystem>

#include "platform/cli/option_set.hpp"

namespace korvane::wb {

// Options of `wb`, the marketplace connector worker. No environment fallbacks.
struct WbArgs {
    std::string bind{"127.0.0.1:8118"};
    std::optional<std::filesystem::path> config;

    friend bool operator==(const WbArgs&, const WbArgs&) = default;
};

// The `wb` command, declared under the program word "korvane wb".
platform::cli::Command wb_command();
Result<WbArgs> read_wb_args(const platform::cli::Matches& m);
std::expected<WbArgs, platform::cli::Exit> try_parse_wb_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
WbArgs parse_wb_args(std::span<const std::string> words);

}  // namespace korvane::wb
