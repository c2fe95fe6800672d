// Category frequency summaries: the bounded top-categories rows of one column decoded into counts
// that cover every observation, and stored summaries checked again without running a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"

namespace korvane::data_profile::descriptive {

inline constexpr std::size_t MAX_CATEGORIES = 100;
inline constexpr std::size_t CATEGORY_CHARACTERS = 256;
inline constexpr std::uint64_t MAX_ROWS = 20'000'000;

struct Category {
    std::size_t rank = 0;
    std::optional<std::string> value;
    bool is_null = false;
    bool truncated = false;
    std::uint64_t count = 0;
    nlohmann::ordered_json to_json() const;
};

struct FrequencySummary {
    std::uint64_t row_count = 0, null_count = 0, distinct_count = 0, covered_count = 0, remainder_count = 0;
    std::size_t top_limit = 0;
    std::vector<Category> categories;

    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const { return to_json().dump(); }
    static Result<FrequencySummary> from_json(const nlohmann::json& j);
    Status validate(std::uint64_t expected_rows, std::size_t top) const;
};

namespace frequency {
Result<FrequencySummary> decode(std::uint64_t expected_rows, std::size_t top, const std::vector<nlohmann::json>& rows);
}

}  // namespace korvane::data_profile::descriptive
