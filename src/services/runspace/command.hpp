#pragma once

#include "services/runspace/config.hpp"
#include "platform/cli/option_set.hpp"
#include "services/runspace/args.hpp"

namespace korvane::runspace {

// The `runspace` command: ten options, no environment fallbacks.
platform::cli::Command runspace_command();
Result<RunspaceArgs> read_runspace_args(const platform::cli::Matches& m);
std::expected<RunspaceArgs, platform::cli::Exit> try_parse_runspace_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process) and lays the process-wide `[runspace]` section under
// the options.
RunspaceArgs parse_runspace_args(std::span<const std::string> words, const RunspaceConfig& section);

}  // namespace korvane::runspace
