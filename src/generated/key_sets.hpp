#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/records/record.hpp"

namespace korvane::generated {

// The keys of the MCP server's configuration file: each at most once, others skipped. The value
// types belong to the server's own record; here every value is kept as read.
struct McpFileConfigKeySet {
    std::optional<nlohmann::json> version;
    std::optional<nlohmann::json> spec_root;
    std::optional<nlohmann::json> api_base_url;
    std::optional<nlohmann::json> hidden_context_arg;
    std::optional<nlohmann::json> allow_origins;
    std::optional<nlohmann::json> targets;
    std::optional<nlohmann::json> target_tokens;
    std::optional<nlohmann::json> no_auth;
    std::optional<nlohmann::json> svc_token;
    std::optional<nlohmann::json> server;
};
KORVANE_RECORD(McpFileConfigKeySet, "McpFileConfig", skip_unknown,
               field("version", &McpFileConfigKeySet::version),
               field("spec_root", &McpFileConfigKeySet::spec_root),
               field("api_base_url", &McpFileConfigKeySet::api_base_url),
               field("hidden_context_arg", &McpFileConfigKeySet::hidden_context_arg),
               field("allow_origins", &McpFileConfigKeySet::allow_origins),
               field("targets", &McpFileConfigKeySet::targets),
               field("target_tokens", &McpFileConfigKeySet::target_tokens),
               field("no_auth", &McpFileConfigKeySet::no_auth),
               field("svc_token", &McpFileConfigKeySet::svc_token),
               field("server", &McpFileConfigKeySet::server))

// The keys of a tool-host run entry: each at most once, others skipped.
struct RunEntryKeySet {
    std::optional<nlohmann::json> status;
    std::optional<nlohmann::json> error;
    std::optional<nlohmann::json> metrics;
    std::optional<nlohmann::json> artifacts;
    std::optional<nlohmann::json> environment_fingerprint;
    std::optional<nlohmann::json> budget;
    std::optional<nlohmann::json> progress;
    std::optional<nlohmann::json> containment_root;
    std::optional<nlohmann::json> staging_dir;
};
KORVANE_RECORD(RunEntryKeySet, "RunEntry", skip_unknown,
               field("status", &RunEntryKeySet::status),
               field("error", &RunEntryKeySet::error),
               field("metrics", &RunEntryKeySet::metrics),
               field("artifacts", &RunEntryKeySet::artifacts),
               field("environment_fingerprint", &RunEntryKeySet::environment_fingerprint),
               field("budget", &RunEntryKeySet::budget),
               field("progress", &RunEntryKeySet::progress),
               field("containment_root", &RunEntryKeySet::containment_root),
               field("staging_dir", &RunEntryKeySet::staging_dir))

// Adds to `ids` the string "id" of every object in a ledger answer's "schemas" array; other
// elements are skipped silently.
void collect_schema_ids(std::set<std::string>& ids, const std::vector<nlohmann::json>& schemas);

}  // namespace korvane::generated
