// What a table read names: a local file or folder of the caller (absolute, workspace-relative or a
// file:// URI) or the folder of a registered dataset the caller can see, checked against the
// caller's areas and the allowed root, and the Parquet files found under it within the scan budgets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "services/api/api_error.hpp"
#include "services/api/parquet_files.hpp"

namespace korvane::api {

struct ApiState;

struct ReadSource {
    // The resolved path is exactly the chosen registration's path.
    bool registered = false;
    // The governing registration; none for a file of the caller that no registration covers.
    std::optional<std::int64_t> dataset_id;
    std::string canonical_path;
    std::int64_t owner_user_id = 0;
    std::vector<std::string> caps;
    ParquetFileSet files;
};

// Resolves `path` for the caller and discovers its Parquet files. `historical`: a past version was
// asked for, which these reads refuse once the path itself has resolved.
platform::async::Task<ApiResult<ReadSource>> resolve_grid_read_source(std::shared_ptr<ApiState> state,
                                                                      std::int64_t caller_id, std::string path,
                                                                      bool historical);

// The same, run on the calling thread.
ApiResult<ReadSource> resolve_read_source_blocking(const ApiState& state, std::int64_t caller_id,
                                                   const std::string& path, bool historical);

}  // namespace korvane::api
