// The `usage` command's option sets. Depends on platform/cli only.
#pragma once

#include <variant>

#include "platform/cli/option_set.hpp"

namespace korvane::usage {

namespace usage_defaults {
inline constexpr std::string_view mode = "ingest";
inline constexpr std::string_view bind = "127.0.0.1:9080";
inline constexpr std::string_view ledger_url = "http://127.0.0.1:9081";
inline constexpr std::uint64_t dedup_window = 100000;
inline constexpr std::uint64_t since_hours = 25;
inline constexpr std::string_view period = "hour";
}  // namespace usage_defaults

// `usage serve`. `mode` is checked by the run, not the parser.
struct UsageServeArgs {
    std::string mode{usage_defaults::mode};
    std::string bind{usage_defaults::bind};
    std::string ledger_url{usage_defaults::ledger_url};
    bool require_https = false;
    std::uint64_t dedup_window = usage_defaults::dedup_window;
};

// `usage rollup`. `period` is checked by the run, not the parser.
struct UsageRollupArgs {
    std::string ledger_url{usage_defaults::ledger_url};
    std::uint64_t since_hours = usage_defaults::since_hours;
    std::string period{usage_defaults::period};
};

using UsageArgs = std::variant<UsageServeArgs, UsageRollupArgs>;

// Words: "korvane usage" then the words after `usage`. A subcommand is required.
platform::cli::Command usage_command();
Result<UsageArgs> read_usage_args(const platform::cli::Matches& m);
std::expected<UsageArgs, platform::cli::Exit> try_parse_usage_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
UsageArgs parse_usage_args(std::span<const std::string> words);

}  // namespace korvane::usage
