#include "services/browse/core/answer_records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvane::browse {

PivotCaps pivot_caps(std::uint64_t row_keys, std::uint64_t col_keys, bool has_column_fields, std::uint64_t max_rows,
                     std::uint64_t max_cols) {
    PivotCaps c;
    c.distinct_rows = row_keys;
    c.distinct_cols = has_column_fields ? col_keys : 0;
    c.kept_rows = row_keys;
    c.kept_cols = c.distinct_cols;
    std::vector<std::string> notes;
    if (row_keys > max_rows) {
        c.kept_rows = max_rows;
        notes.push_back(fmt::format("{} row groups shown as the first {}", row_keys, max_rows));
    }
    if (has_column_fields && col_keys > max_cols) {
        c.kept_cols = max_cols;
        notes.push_back(fmt::format("{} columns shown as the first {}", col_keys, max_cols));
    }
    if (!notes.empty()) {
        c.capped = true;
        c.cap_message = fmt::format("{}", fmt::join(notes, "; "));
    }
    return c;
}

std::uint64_t mark_bucket(std::uint64_t offset, std::uint64_t buckets, std::uint64_t total_rows) {
    if (buckets == 0 || total_rows == 0) return 0;
    const auto b = static_cast<std::uint64_t>(static_cast<unsigned __int128>(offset) * buckets / total_rows);
    return std::min(b, buckets - 1);
}

MergeMultiplicity merge_multiplicity(const std::vector<json::Value>& eligible_counts) {
    MergeMultiplicity m;
    for (const auto& v : eligible_counts) {
        if (!v.is_number_integer()) continue;
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) continue;
        const auto n = v.get<std::uint64_t>();
        m.max_matches = std::max(m.max_matches, n);
        if (n < 2) continue;
        m.extra_rows += n - 1;
        if (n == 2) ++m.keys_with_2;
        else if (n <= 5) ++m.keys_with_3_to_5;
        else if (n <= 10) ++m.keys_with_6_to_10;
        else ++m.keys_with_more_than_10;
    }
    return m;
}

}  // namespace korvane::browse
