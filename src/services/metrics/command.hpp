#pragma once

#include "services/metrics/config.hpp"
#include "platform/cli/option_set.hpp"
#include "services/metrics/args.hpp"

namespace korvane::metrics {

// The `metrics` command: `--bind` only; every other setting comes from the `[metrics]` section.
platform::cli::Command metrics_command();
Result<MetricsArgs> read_metrics_args(const platform::cli::Matches& m);
std::expected<MetricsArgs, platform::cli::Exit> try_parse_metrics_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process) and lays the process-wide `[metrics]` section under the
// option.
Result<MetricsArgs> parse_metrics_args(std::span<const std::string> words, const MetricsConfig& section);

}  // namespace korvane::metrics
