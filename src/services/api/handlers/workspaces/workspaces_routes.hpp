// The owner's workspace endpoints, workspace members and sharing, and recent items. Each function
// builds the route of one endpoint for the route table (paths relative to /api/v1).
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::workspaces {

using platform::http::Route;

Route list_workspaces(const std::shared_ptr<ApiState>& state);          // GET /workspaces
Route create_workspace(const std::shared_ptr<ApiState>& state);         // POST /workspaces
Route get_workspace(const std::shared_ptr<ApiState>& state);            // GET /workspaces/:id
Route update_workspace(const std::shared_ptr<ApiState>& state);         // PATCH /workspaces/:id
Route delete_workspace(const std::shared_ptr<ApiState>& state);         // DELETE /workspaces/:id
Route list_workspace_datasets(const std::shared_ptr<ApiState>& state);  // GET /workspaces/:id/datasets
Route list_members(const std::shared_ptr<ApiState>& state);             // GET /workspaces/:id/members
Route create_member(const std::shared_ptr<ApiState>& state);            // POST /workspaces/:id/members
Route revoke_member(const std::shared_ptr<ApiState>& state);            // DELETE /workspaces/:id/members/:user_id
Route discovery_catalog(const std::shared_ptr<ApiState>& state);       // GET /workspaces/:id/discovery
Route list_shared_workspaces(const std::shared_ptr<ApiState>& state);   // GET /workspaces/shared
Route list_recents(const std::shared_ptr<ApiState>& state);             // GET /recent-items
Route record_recent(const std::shared_ptr<ApiState>& state);            // POST /recent-items

}  // namespace korvane::api::handlers::workspaces
