// New base files of a grid dataset: the rows of a query written as Parquet (Zstandard level 1)
// under `<target>.parquet.tmp`, flushed, renamed over the target and the directory flushed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::browse {

// The temporary beside the target: its extension replaced by "parquet.tmp".
std::filesystem::path base_temp_path(const std::filesystem::path& target);

// Returns the rows written. Errors: "base write: {}", "fsync: {}", "activating new base: {}".
Result<std::uint64_t> write_base_file(platform::env::Env& os, platform::sql::Connection& conn, std::string_view select_sql,
                                      const std::filesystem::path& target);

}  // namespace korvane::browse
