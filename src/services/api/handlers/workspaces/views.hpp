// The JSON forms of workspaces and datasets as these endpoints answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/records/record.hpp"
#include "services/api/db/records.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api::handlers::workspaces {

using identity::Timestamp;

struct WorkspaceView {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::int64_t> owner_user_id;
    std::string slug;
    std::string storage_subdir;
    std::optional<std::string> outputs_path;
    std::optional<Timestamp> archived_at;
    Timestamp created_at;
    Timestamp updated_at;
};
KORVANE_RECORD(WorkspaceView, "Workspace", skip_unknown,
    field("id", &WorkspaceView::id),
    field("name", &WorkspaceView::name),
    field("description", &WorkspaceView::description, skip_if_absent),
    field("owner_user_id", &WorkspaceView::owner_user_id),
    field("slug", &WorkspaceView::slug),
    field("storage_subdir", &WorkspaceView::storage_subdir),
    field("outputs_path", &WorkspaceView::outputs_path, skip_if_absent),
    field("archived_at", &WorkspaceView::archived_at, skip_if_absent),
    field("created_at", &WorkspaceView::created_at),
    field("updated_at", &WorkspaceView::updated_at))

WorkspaceView workspace_view(const db::Workspace& w);

struct DatasetView {
    std::int64_t id = 0;
    std::string name;
    std::string path;
    std::string format;
    std::optional<std::string> notes;
    std::optional<std::int64_t> workspace_id;
    std::optional<std::int64_t> parent_dataset_id;
    std::optional<std::int64_t> fork_seq;
    std::optional<nlohmann::json> origin_json;
    Timestamp created_at;
};
KORVANE_RECORD(DatasetView, "Dataset", skip_unknown,
    field("id", &DatasetView::id),
    field("name", &DatasetView::name),
    field("path", &DatasetView::path),
    field("format", &DatasetView::format),
    field("notes", &DatasetView::notes),
    field("workspace_id", &DatasetView::workspace_id, skip_if_absent),
    field("parent_dataset_id", &DatasetView::parent_dataset_id, skip_if_absent),
    field("fork_seq", &DatasetView::fork_seq, skip_if_absent),
    field("origin_json", &DatasetView::origin_json, skip_if_absent),
    field("created_at", &DatasetView::created_at))

DatasetView dataset_view(const db::Dataset& d);

struct WorkspacePath {
    std::int64_t id = 0;
};
KORVANE_RECORD(WorkspacePath, "WorkspacePath", skip_unknown, field("id", &WorkspacePath::id))

}  // namespace korvane::api::handlers::workspaces
