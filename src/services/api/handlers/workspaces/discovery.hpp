// What the discovery endpoints share: the caller's datasets of one of the caller's workspaces.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/async/runtime.hpp"
#include "services/api/api_error.hpp"
#include "services/api/db/records.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::workspaces {

// The owner's datasets homed in the owner's workspace, newest first; NotFound "workspace" when the
// workspace is not the owner's (also when it is only shared with them).
platform::async::Task<ApiResult<std::vector<db::Dataset>>> load_workspace_datasets(std::shared_ptr<ApiState> state,
                                                                                   std::int64_t owner,
                                                                                   std::int64_t workspace_id);

}  // namespace korvane::api::handlers::workspaces
