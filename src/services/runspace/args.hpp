#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::runspace {

// Options of `runspace`.
struct RunspaceArgs {
    std::string bind{"127.0.0.1:7882"};
    std::string db_path{"./data/runspace.sqlite"};
    std::uint64_t max_rows = 1000;
    // "NAME=URL" entries, in command-line order.
    std::vector<std::string> keyvaults;
    std::optional<std::string> llm_base_url;
    std::optional<std::string> llm_model;
    std::optional<std::string> llm_api_key;
    std::optional<std::string> llm_api_key_env;
    std::uint64_t llm_timeout_secs = 60;
    std::string llm_language{""};
    // Credentials: no option, only the `[runspace]` section sets them.
    std::optional<std::string> svc_token;
    std::map<std::string, std::string> keyvault_tokens;

    friend bool operator==(const RunspaceArgs&, const RunspaceArgs&) = default;
};

}  // namespace korvane::runspace
