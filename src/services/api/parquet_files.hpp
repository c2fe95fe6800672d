// Which Parquet files a local path stands for, within a row budget and a file budget: only the
// footers are read. Used by the table reads that take a file or a directory tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace korvane::api {

struct ParquetFileSet {
    std::vector<std::string> files;  // in discovery order
    std::uint64_t total_rows = 0;
    std::uint64_t total_bytes = 0;
    bool cap_applied = false;  // the walk stopped at a budget
};

// True when a component of the path is ".korvane-research" (ASCII case-insensitively).
bool is_private_research_path(const std::filesystem::path& path);

// A single file is taken whole whatever the budgets; a directory is walked depth first, each
// directory's own files in name order before its subdirectories (greatest name first). Hidden
// entries and symbolic links inside the tree are skipped; unreadable footers there are skipped with
// a warning. Blocking.
Result<ParquetFileSet> collect_parquet_files(const std::filesystem::path& path, std::uint64_t row_budget,
                                             std::uint64_t max_files);

}  // namespace korvane::api
