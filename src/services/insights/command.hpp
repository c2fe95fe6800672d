#pragma once

#include "services/insights/config.hpp"
#include "platform/cli/option_set.hpp"
#include "services/insights/args.hpp"

namespace korvane::insights {

// The `insights` command: eight options, `KORVANE_INSIGHTS_*` and cloud-credential fallbacks.
platform::cli::Command insights_command();
Result<InsightsArgs> read_insights_args(const platform::cli::Matches& m);
std::expected<InsightsArgs, platform::cli::Exit> try_parse_insights_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process) and lays the process-wide `[insights]` section under
// the options.
InsightsArgs parse_insights_args(std::span<const std::string> words, const InsightsConfig& section);

// The services API's check of an `insights` service definition's configuration text: no value when
// the service would start with it, else the first failure's message.
std::optional<std::string> validate_insights_service_config(
    std::string_view text, const platform::cli::EnvLookup& env = platform::cli::process_env());

}  // namespace korvane::insights
