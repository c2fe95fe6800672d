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
    KV_FIELD(RunspaceConfig, bind),
    KV_FIELD(RunspaceConfig, db_path),
    KV_FIELD(RunspaceConfig, max_rows, as_usize),
    KV_FIELD(RunspaceConfig, keyvaults, defaulted),
    KV_FIELD(RunspaceConfig, llm_base_url),
    KV_FIELD(RunspaceConfig, llm_model),
    KV_FIELD(RunspaceConfig, llm_api_key),
    KV_FIELD(RunspaceConfig, llm_api_key_env),
    KV_FIELD(RunspaceConfig, llm_timeout_secs),
    KV_FIELD(RunspaceConfig, llm_language),
    KV_FIELD(RunspaceConfig, svc_token),
    KV_FIELD(RunspaceConfig, keyvault_tokens, defaulted))

}  // namespace korvane::runspace

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::runspace::RunspaceConfig> = "runspace";
