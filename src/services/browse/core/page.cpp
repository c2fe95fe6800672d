#include "services/browse/core/page.hpp"

#include <algorithm>
#include <cstring>

#include "platform/sql/parquet_footer.hpp"

namespace korvane::browse {

namespace sql = platform::sql;

namespace {

constexpr std::int32_t kParquetInt64 = 2;

std::optional<sql::FooterStatistics> footer_statistics(platform::env::Env& os, const std::filesystem::path& path) {
    auto footer = sql::read_parquet_footer(os, path);
    if (!footer) return std::nullopt;
    auto stats = sql::parquet_footer_statistics(footer->metadata);
    if (!stats) return std::nullopt;
    return std::move(*stats);
}

std::optional<std::int64_t> plain_int64(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->size() != 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<std::uint64_t> parquet_file_row_count(platform::env::Env& os, const std::filesystem::path& path) {
    auto stats = footer_statistics(os, path);
    if (!stats) return std::nullopt;
    return stats->num_rows < 0 ? 0 : static_cast<std::uint64_t>(stats->num_rows);
}

bool rid_column_is_dense(platform::env::Env& os, const std::filesystem::path& path, std::string_view name) {
    auto stats = footer_statistics(os, path);
    if (!stats) return false;
    if (stats->num_rows <= 0) return true;
    if (stats->row_groups.empty()) return false;
    std::int64_t sum = 0;
    std::optional<std::int64_t> lowest, highest;
    for (const auto& group : stats->row_groups) {
        auto it = std::ranges::find_if(group, [&](const sql::ChunkStatistics& c) { return c.path == name; });
        if (it == group.end()) return false;
        const sql::ChunkStatistics& c = *it;
        if (!c.num_values || *c.num_values < 0) return false;
        if (__builtin_add_overflow(sum, *c.num_values, &sum)) return false;
        if (c.type != kParquetInt64 || !c.has_statistics) return false;
        if (c.null_count && *c.null_count != 0) return false;
        auto min = plain_int64(c.min_value);
        auto max = plain_int64(c.max_value);
        if (!min || !max || c.is_min_value_exact != true || c.is_max_value_exact != true) return false;
        lowest = lowest ? std::min(*lowest, *min) : *min;
        highest = highest ? std::max(*highest, *max) : *max;
    }
    return lowest == 0 && sum == stats->num_rows && highest == stats->num_rows - 1;
}

}  // namespace korvane::browse
