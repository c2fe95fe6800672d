#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/insights/dataset.hpp"

namespace korvane::insights {

namespace insights_defaults {
inline constexpr std::string_view bind = "0.0.0.0:8084";
inline constexpr std::uint64_t scan_row_budget = 2000000;
inline constexpr std::size_t max_files_per_scan = 5000;
inline constexpr std::uint64_t exec_timeout_secs = 30;
inline constexpr std::size_t max_treemap_slices = 500;
inline constexpr std::string_view aws_region = "us-west-2";
}  // namespace insights_defaults

// Options of `insights`.
struct InsightsArgs {
    std::string bind{insights_defaults::bind};
    std::uint64_t scan_row_budget = insights_defaults::scan_row_budget;
    std::size_t max_files_per_scan = insights_defaults::max_files_per_scan;
    std::uint64_t exec_timeout_secs = insights_defaults::exec_timeout_secs;
    std::size_t max_treemap_slices = insights_defaults::max_treemap_slices;
    std::string aws_region{insights_defaults::aws_region};
    std::optional<std::string> aws_profile;
    std::optional<std::string> gcp_service_account;
    // No option fills this; only the `[insights]` section does.
    std::vector<insights::InsightsDatasetConfig> datasets;

    friend bool operator==(const InsightsArgs&, const InsightsArgs&) = default;
};

}  // namespace korvane::insights
