#pragma once

#include <utility>

#include "services/api/config.hpp"
#include "services/api/command.hpp"

namespace korvane::api {

// What `serve` hands on: the API record, and the variables through which the UI that the API server
// starts beside itself learns its address and its upstream.
struct ServeSetup {
    ApiArgs api;
    std::vector<std::pair<std::string, std::string>> env_writes;  // in the order they are set
};

// The words after `serve`, read leniently (unknown words are skipped), turned into an `api` command
// line, parsed by the `api` declaration under `env` and laid over `section`.
std::expected<ServeSetup, platform::cli::Exit> try_parse_serve_args(std::span<const std::string> words,
                                                                    const platform::cli::EnvLookup& env,
                                                                    const api::ApiConfig& section);
// The same with the process environment and the stored configuration; writes the variables.
// An `api` parse error ends the process with status 2.
ApiArgs parse_serve_args(std::span<const std::string> words, const ApiConfig& section);

}  // namespace korvane::api
