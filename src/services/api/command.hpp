#pragma once

#include "services/api/config.hpp"
#include "platform/cli/option_set.hpp"

namespace korvane::api {

// The `api` command, declared under the program word "korvane api".
platform::cli::Command api_command();
Result<ApiArgs> read_api_args(const platform::cli::Matches& m);
// Parses only; the configuration file is not consulted.
std::expected<ApiArgs, platform::cli::Exit> try_parse_api_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process), then lays the stored `[api]` section under the record.
ApiArgs parse_api_args(std::span<const std::string> words, const ApiConfig& section);

}  // namespace korvane::api
