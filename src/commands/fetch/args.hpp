#pragma once

#include "commands/shared/common_args.hpp"

namespace korvane::commands::fetch {

// The options of `fetch` (alias `inspect`).
struct FetcherArgs {
    std::string input_path;
    std::string aws_region{"us-east-1"};
    std::optional<std::string> aws_profile;
    std::optional<std::string> gcp_service_account;
    bool silent = false;
    std::optional<std::string> log_file;
    std::uint64_t concurrency = 0;
    std::optional<std::string> where_expr;
    std::vector<std::string> filters;
    std::vector<std::string> distinct;
    bool approx_distinct = false;
    std::uint64_t sample_limit = 10;
};

// The `fetch` command, declared under the program word "korvane".
platform::cli::Command fetch_command();
Result<FetcherArgs> read_fetch_args(const platform::cli::Matches& m);
std::expected<FetcherArgs, platform::cli::Exit> try_parse_fetch_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
FetcherArgs parse_fetch_args(std::span<const std::string> words);

}  // namespace korvane::commands::fetch
