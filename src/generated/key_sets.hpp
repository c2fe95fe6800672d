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
               KV_FIELD(McpFileConfigKeySet, version),
               KV_FIELD(McpFileConfigKeySet, spec_root),
               KV_FIELD(McpFileConfigKeySet, api_base_url),
               KV_FIELD(McpFileConfigKeySet, hidden_context_arg),
               KV_FIELD(McpFileConfigKeySet, allow_origins),
               KV_FIELD(McpFileConfigKeySet, targets),
               KV_FIELD(McpFileConfigKeySet, target_tokens),
               KV_FIELD(McpFileConfigKeySet, no_auth),
               KV_FIELD(McpFileConfigKeySet, svc_token),
               KV_FIELD(McpFileConfigKeySet, server))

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
               KV_FIELD(RunEntryKeySet, status),
               KV_FIELD(RunEntryKeySet, error),
               KV_FIELD(RunEntryKeySet, metrics),
               KV_FIELD(RunEntryKeySet, artifacts),
               KV_FIELD(RunEntryKeySet, environment_fingerprint),
               KV_FIELD(RunEntryKeySet, budget),
               KV_FIELD(RunEntryKeySet, progress),
               KV_FIELD(RunEntryKeySet, containment_root),
               KV_FIELD(RunEntryKeySet, staging_dir))

// Adds to `ids` the string "id" of every object in a ledger answer's "schemas" array; other
// elements are skipped silently.
void collect_schema_ids(std::set<std::string>& ids, const std::vector<nlohmann::json>& schemas);

}  // namespace korvane::generated
