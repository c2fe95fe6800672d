// Where a workspace's files live under the workspaces root: <root>/<owner id>/<slug>/outputs, and
// imported files below outputs/imports. Pure path arithmetic, plus one helper that creates the
// outputs directory on demand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace korvane::api {

struct ApiState;

struct WorkspaceDirs {
    std::filesystem::path workspace;
    std::filesystem::path outputs;
};

WorkspaceDirs workspace_dir_with_outputs(const std::filesystem::path& root, std::int64_t owner_user_id,
                                         std::string_view slug);

// outputs/imports/<stem>-<first 12 hex digits of SHA-256 of the source path text>
std::filesystem::path workspace_import_path(const std::filesystem::path& outputs, const std::filesystem::path& source,
                                            std::string_view stem);

// Whole seconds since the state was built; 0 when the clock reads at or before that.
std::uint64_t server_uptime_secs(const ApiState& state);

// Creates the outputs directory of the workspace (and its parents) when missing.
Result<WorkspaceDirs> ensure_workspace_outputs_dir(const ApiState& state, std::int64_t owner_user_id,
                                                   std::string_view slug);

}  // namespace korvane::api
