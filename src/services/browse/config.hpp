// The grid service's `[browse]` section. Depends on platform/records only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include "platform/records/record.hpp"

namespace korvane::browse {

// `[browse]`: settings of a browse node. This system has none; the section is read and type-checked only.
struct BrowseNodeConfig {
    std::optional<std::string> bind;
    std::optional<std::string> workspaces_root;
    std::optional<std::size_t> query_memory_mb;
    std::optional<std::size_t> read_concurrency;
    std::optional<std::uint64_t> exec_timeout_secs;
    std::optional<std::string> token;

    friend bool operator==(const BrowseNodeConfig&, const BrowseNodeConfig&) = default;
};

KORVANE_RECORD(BrowseNodeConfig, "BrowseNodeConfig", skip_unknown,
    KV_FIELD(BrowseNodeConfig, bind),
    KV_FIELD(BrowseNodeConfig, workspaces_root),
    KV_FIELD(BrowseNodeConfig, query_memory_mb, as_usize),
    KV_FIELD(BrowseNodeConfig, read_concurrency, as_usize),
    KV_FIELD(BrowseNodeConfig, exec_timeout_secs),
    KV_FIELD(BrowseNodeConfig, token))

}  // namespace korvane::browse
