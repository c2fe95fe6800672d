// A Parquet writer of our own for tables too small to need the engine and whose columns must be
// declared required: the engine declares every column it writes optional, and a required column's
// pages carry no definition levels, so no footer edit can turn one into the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::sql {

// The bytes of a Parquet file with one required signed 64-bit column `name` holding `values`: one row
// group, one uncompressed PLAIN data page, statistics included.
std::string required_int64_parquet(std::string_view name, const std::vector<std::int64_t>& values);

}  // namespace korvane::platform::sql
