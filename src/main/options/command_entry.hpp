#pragma once

#include "main/options/common_args.hpp"

namespace korvane::options {

// The one entry through which a command turns its words (display name first) into its record. The
// declaration is built afresh for each call; a read failure is rendered against a fresh declaration
// too, so that it carries the command's usage line. Help ends with status 0, any failure with 2.
template <class T, class Build, class Read>
std::expected<T, platform::cli::Exit> try_parse_command_args(Build&& build, Read&& read,
                                                             std::span<const std::string> words,
                                                             const platform::cli::EnvLookup& env) {
    auto m = platform::cli::parse(build(), words, env);
    if (!m) return std::unexpected(std::move(m.error()));
    Result<T> rec = read(*m);
    if (!rec) return std::unexpected(platform::cli::read_failure(build(), words, rec.error().message()));
    return std::move(*rec);
}

// The same, printing and ending the process instead of returning a failure.
template <class T, class Build, class Read>
T parse_command_args(Build&& build, Read&& read, std::span<const std::string> words) {
    return parse_or_exit(try_parse_command_args<T>(std::forward<Build>(build), std::forward<Read>(read), words,
                                                   platform::cli::process_env()));
}

}  // namespace korvane::options
