// What the discovery endpoints share: the caller's datasets of one of the caller's workspaces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/records/record.hpp"
#include "services/api/api_error.hpp"
#include "services/api/db/records.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::workspaces {

struct DiscoveryCatalogEntry {
    std::int64_t id = 0;
    std::string name;
    std::string format;
    std::optional<std::int64_t> parent_dataset_id;
};
KORVANE_RECORD(DiscoveryCatalogEntry, "DiscoveryCatalogEntry", skip_unknown,
    field("id", &DiscoveryCatalogEntry::id),
    field("name", &DiscoveryCatalogEntry::name),
    field("format", &DiscoveryCatalogEntry::format),
    field("parent_dataset_id", &DiscoveryCatalogEntry::parent_dataset_id))

struct DiscoveryCatalogResp {
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
    std::string catalog_hash;
    std::vector<DiscoveryCatalogEntry> datasets;
};
KORVANE_RECORD(DiscoveryCatalogResp, "DiscoveryCatalogResp", skip_unknown,
    field("total", &DiscoveryCatalogResp::total),
    field("offset", &DiscoveryCatalogResp::offset),
    field("next_offset", &DiscoveryCatalogResp::next_offset),
    field("catalog_hash", &DiscoveryCatalogResp::catalog_hash),
    field("datasets", &DiscoveryCatalogResp::datasets))

// One page of the catalogue: entries by ascending id from `offset`, at most `limit` of them and, after
// the first, no more than about 6000 bytes of names and formats; the hash covers every row.
DiscoveryCatalogResp catalog_page(std::vector<db::Dataset> rows, std::uint64_t offset, std::uint64_t limit);

// The owner's datasets homed in the owner's workspace, newest first; NotFound "workspace" when the
// workspace is not the owner's (also when it is only shared with them).
platform::async::Task<ApiResult<std::vector<db::Dataset>>> load_workspace_datasets(std::shared_ptr<ApiState> state,
                                                                                   std::int64_t owner,
                                                                                   std::int64_t workspace_id);

}  // namespace korvane::api::handlers::workspaces
