#include "services/api/handlers/workspaces/views.hpp"

namespace korvane::api::handlers::workspaces {

WorkspaceView workspace_view(const db::Workspace& w) {
    WorkspaceView v{w.id, w.name, w.description, w.owner_user_id, w.slug, w.storage_subdir, w.outputs_path,
                    std::nullopt, w.created_at, w.updated_at};
    if (w.archived_at) v.archived_at = Timestamp(*w.archived_at);
    return v;
}

DatasetView dataset_view(const db::Dataset& d) {
    return DatasetView{d.id,           d.name,         d.path,    d.format,      d.notes,
                       d.workspace_id, d.parent_dataset_id, d.fork_seq, d.origin_json, d.created_at};
}

}  // namespace korvane::api::handlers::workspaces
