#pragma once

#include "main/options/api_args.hpp"
#include "main/options/common_args.hpp"

namespace korvane::options {

// The `api` command, declared under the program word "korvane api".
platform::cli::Command api_command();
Result<ApiArgs> read_api_args(const platform::cli::Matches& m);
// Parses only; the configuration file is not consulted.
std::expected<ApiArgs, platform::cli::Exit> try_parse_api_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process), then lays the stored `[api]` section under the record.
ApiArgs parse_api_args(std::span<const std::string> words);

}  // namespace korvane::options
