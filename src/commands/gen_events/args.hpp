// The `gen-events` command's options; its run is in gen_events.hpp. Depends on platform/cli and commands/shared.
#pragma once

#include <filesystem>

#include "commands/shared/common_args.hpp"

namespace korvane::commands::gen_events {

enum class GenEventsFormat { jsonl, batch, json };
inline constexpr std::array<std::string_view, 3> kGenEventsFormatWords{"jsonl", "batch", "json"};

// The options of `gen-events`.
struct GenEventsArgs {
    std::filesystem::path config;
    std::optional<std::string> schema_id;
    std::uint64_t count = 100;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::uint64_t cardinality = 8;
    std::uint64_t seed = 0;
    GenEventsFormat format = GenEventsFormat::jsonl;
    std::vector<std::string> field_overrides;
};

platform::cli::Command gen_events_options_definition();
Result<GenEventsArgs> read_gen_events_options(const platform::cli::Matches& m);
std::expected<GenEventsArgs, platform::cli::Exit> try_parse_gen_events_command(
    std::span<const std::string> words, const platform::cli::EnvLookup& env = platform::cli::process_env());
// Words: "korvane gen-events" then the words after the command word; help and errors end the process.
GenEventsArgs parse_gen_events_command(std::span<const std::string> words);

}  // namespace korvane::commands::gen_events
