#pragma once

#include "platform/cli/option_set.hpp"
#include "services/pipeline/args.hpp"

namespace korvane::pipeline {

// The `pipeline` command tree: validate, run, status, list, events (tail, emit), serve. The only
// environment fallback is `KORVANE_PLUGINS_DIR` for `--plugins-dir`.
platform::cli::Command pipeline_command();
Result<PipelineArgs> read_pipeline_args(const platform::cli::Matches& m);
std::expected<PipelineArgs, platform::cli::Exit> try_parse_pipeline_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Words: "korvane pipeline" then every word after `pipeline`; help and errors end the process.
PipelineArgs parse_pipeline_args(std::span<const std::string> words);

}  // namespace korvane::pipeline
