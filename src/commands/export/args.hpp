// The `export` command's options (its run is not built yet). Depends on platform/cli and commands/shared.
#pragma once

#include "commands/shared/common_args.hpp"

namespace korvane::commands::export_ {

// The options of `export`.
struct FastArgs {
    shared::CommonArgs common;
    bool non_recursive = false;
    std::optional<std::string> multi_task_json;
    std::optional<std::uint64_t> max_rows_per_file;
    std::optional<std::uint64_t> max_bytes_per_file;
};

void declare_export_args(platform::cli::Command& cmd);
// The `export` command, declared under the program word "korvane".
platform::cli::Command export_command();
Result<FastArgs> read_export_args(const platform::cli::Matches& m);
std::expected<FastArgs, platform::cli::Exit> try_parse_export_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses a command line or a word list built by the pipeline's export stage (first word: the program
// word, e.g. "korvane export"); help, version and errors end the process.
FastArgs parse_export_args(std::span<const std::string> words);

}  // namespace korvane::commands::export_
