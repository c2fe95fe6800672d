#pragma once

#include <variant>

#include "platform/cli/option_set.hpp"
#include "services/relreg/publish_desktop.hpp"

namespace korvane::relreg {

// `relreg serve`
struct RelregServeArgs {
    std::string bind;
    std::optional<std::filesystem::path> config;
};

// `relreg publish`: parsed in full, then refused (this build cannot sign server releases).
struct PublishArgs {
    std::filesystem::path out;
    std::string channel;
    std::string version;
    // "TARGET=PATH" texts as typed, in command-line order.
    std::vector<std::string> artifacts;
    std::filesystem::path sign_key;
    std::optional<std::string> min_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    bool allow_downgrade = false;
};

using RelregArgs = std::variant<RelregServeArgs, PublishArgs, relreg::PublishDesktopArgs>;

// Words: "korvane relreg" then the words after `relreg`. A subcommand is required; `help` is not one.
platform::cli::Command relreg_command();
Result<RelregArgs> read_relreg_args(const platform::cli::Matches& m);
std::expected<RelregArgs, platform::cli::Exit> try_parse_relreg_args(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
RelregArgs parse_relreg_args(std::span<const std::string> words);

// The answer to a complete `relreg publish` command line.
Error relreg_publish_refusal();
// `relreg publish-desktop`, reporting on standard output.
Status run_relreg_publish_desktop(const relreg::PublishDesktopArgs& args);

}  // namespace korvane::relreg
