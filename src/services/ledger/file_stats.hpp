// The statistics an add action carries for its Parquet file, as the pruning of queries and the
// scan estimate read them; the file itself is never opened for them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace korvane::ledger {

struct FileStats {
    // 0 when missing or unusable; a negative count is kept as written.
    std::int64_t num_records = 0;
    std::map<std::string, platform::json::Value> min_values;
    std::map<std::string, platform::json::Value> max_values;
    std::map<std::string, std::int64_t> null_count;
};

// Nothing for an absent or blank text or one that is not a single JSON value; any JSON value
// gives a FileStats (a non-object an empty one).
std::optional<FileStats> parse_file_stats(const std::optional<std::string>& text);
std::optional<FileStats> parse_file_stats(std::string_view text);

}  // namespace korvane::ledger
