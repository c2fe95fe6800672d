// The runspace service's `[runspace]` section, its options and their layering. Depends on platform only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/runspace/args.hpp"
#include "platform/base/error.hpp"
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::runspace {

// The `[runspace]` section; the only source of the service token and the per-keyvault tokens.
struct RunspaceConfig {
    std::optional<std::string> bind;
    std::optional<std::string> db_path;
    std::optional<std::size_t> max_rows;
    std::vector<std::string> keyvaults;
    std::optional<std::string> llm_base_url;
    std::optional<std::string> llm_model;
    std::optional<std::string> llm_api_key;
    std::optional<std::string> llm_api_key_env;
    std::optional<std::uint64_t> llm_timeout_secs;
    std::optional<std::string> llm_language;
    std::optional<std::string> svc_token;
    std::map<std::string, std::string> keyvault_tokens;

    friend bool operator==(const RunspaceConfig&, const RunspaceConfig&) = default;
};

// Lays `[runspace]` under the parsed `runspace` options. A zero or empty file value never replaces
// an option; a blank one does not either for the model settings and the token.
runspace::RunspaceArgs apply_runspace_config(runspace::RunspaceArgs args, const RunspaceConfig& section);

// The check the runspace service makes on its layered options before it starts.
Status validate_runspace_options(const runspace::RunspaceArgs& args);

KORVANE_RECORD(RunspaceConfig, "RunspaceConfig", skip_unknown,
    field("bind", &RunspaceConfig::bind),
    field("db_path", &RunspaceConfig::db_path),
    field("max_rows", &RunspaceConfig::max_rows, as_usize),
    field("keyvaults", &RunspaceConfig::keyvaults, defaulted),
    field("llm_base_url", &RunspaceConfig::llm_base_url),
    field("llm_model", &RunspaceConfig::llm_model),
    field("llm_api_key", &RunspaceConfig::llm_api_key),
    field("llm_api_key_env", &RunspaceConfig::llm_api_key_env),
    field("llm_timeout_secs", &RunspaceConfig::llm_timeout_secs),
    field("llm_language", &RunspaceConfig::llm_language),
    field("svc_token", &RunspaceConfig::svc_token),
    field("keyvault_tokens", &RunspaceConfig::keyvault_tokens, defaulted))

}  // namespace korvane::runspace

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::runspace::RunspaceConfig> = "runspace";
