#pragma once

#include "platform/cli/option_set.hpp"
#include "services/ui/config.hpp"

namespace korvane::ui {

// The `ui` command, declared under the program word "korvane ui".
platform::cli::Command ui_command();
Result<UiArgs> read_ui_args(const platform::cli::Matches& m);
// Parses only; the configuration file is not consulted.
std::expected<UiArgs, platform::cli::Exit> try_parse_ui_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Parses (help and errors end the process), then lays the stored `[ui]` section under the record.
UiArgs parse_ui_args(std::span<const std::string> words, const UiConfig& section);

}  // namespace korvane::ui
