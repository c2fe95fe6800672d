// A Parquet writer of our own for tables too small to need the engine and whose columns must be
// declared required: the engine declares every column it writes optional, and a required column's
// pages carry no definition levels, so no footer edit can turn one into the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace korvane::platform::sql {

// The bytes of a Parquet file with one required signed 64-bit column `name` holding `values`: one row
// group, one uncompressed PLAIN data page, statistics included.
std::string required_int64_parquet(std::string_view name, const std::vector<std::int64_t>& values);

// One column of a small table: signed 64-bit integers and doubles are required, texts (UTF-8) may
// hold nulls when `nullable`. Exactly one of the value vectors is used, by `kind`.
struct SmallColumn {
    enum class Kind { int64, float64, text };
    std::string name;
    Kind kind = Kind::int64;
    bool nullable = false;
    std::vector<std::int64_t> ints;
    std::vector<double> floats;
    std::vector<std::optional<std::string>> texts;

    std::size_t size() const;
};

// The bytes of a Parquet file holding the columns (all of one length) in one row group, PLAIN
// encoded, pages compressed with Zstandard at level 1; integer columns carry min/max statistics.
Result<std::string> small_table_parquet(const std::vector<SmallColumn>& columns);

}  // namespace korvane::platform::sql
