// Merging a partition's small files: which partition a file belongs to, and the remove actions that
// tombstone the merged inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/ledger/delta_log.hpp"

namespace korvane::ledger {

// The (date, bucket) texts of the "date=" and "bucket=" components of `path`, exactly as they stand;
// a later component replaces an earlier one. Absent unless both are there.
std::optional<std::pair<std::string, std::string>> partition_key_from_path(const std::filesystem::path& path);

// One remove action per input that lies under `table_root`, in input order, all stamped `now_ms`
// and marked as no data change. An input outside the root gets none (and a warning): the caller
// compares the count with its inputs and refuses to commit a merge whose inputs would stay active.
std::vector<RemoveFile> build_remove_actions(const std::filesystem::path& table_root,
                                             const std::vector<std::filesystem::path>& inputs, std::int64_t now_ms);

}  // namespace korvane::ledger
