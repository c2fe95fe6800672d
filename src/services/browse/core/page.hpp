// Facts about a Parquet file read from its footer alone: its row count, and whether its row-id
// column provably holds exactly the positions 0 to n - 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/env/env.hpp"

namespace korvane::browse {

// The footer's row count (0 when it records a negative one); nothing when the footer cannot be read.
std::optional<std::uint64_t> parquet_file_row_count(platform::env::Env& os, const std::filesystem::path& path);

// True when the footer statistics prove that the 64-bit integer column `name` holds exactly 0 to
// n - 1 in a file of n rows: every row group has the column with exact minimum and maximum and no
// nulls, the value counts add up to n, the smallest minimum is 0 and the largest maximum n - 1. Any
// doubt, or a footer that cannot be read, answers false; an empty file answers true.
bool rid_column_is_dense(platform::env::Env& os, const std::filesystem::path& path, std::string_view name);

}  // namespace korvane::browse
