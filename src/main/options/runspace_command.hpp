#pragma once

#include "main/config/app_config.hpp"
#include "main/options/common_args.hpp"
#include "main/options/runspace_args.hpp"

namespace korvane::options {

// The `runspace` command: ten options, no environment fallbacks.
platform::cli::Command runspace_command();
Result<RunspaceArgs> read_runspace_args(const platform::cli::Matches& m);
std::expected<RunspaceArgs, platform::cli::Exit> try_parse_runspace_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process) and lays the process-wide `[runspace]` section under
// the options.
RunspaceArgs parse_runspace_args(std::span<const std::string> words);

}  // namespace korvane::options
