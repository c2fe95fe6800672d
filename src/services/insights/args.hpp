#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/insights/dataset.hpp"

namespace korvane::insights {

// Options of `insights`.
struct InsightsArgs {
    std::string bind{"0.0.0.0:8084"};
    std::uint64_t scan_row_budget = 2000000;
    std::size_t max_files_per_scan = 5000;
    std::uint64_t exec_timeout_secs = 30;
    std::size_t max_treemap_slices = 500;
    std::string aws_region{"us-west-2"};
    std::optional<std::string> aws_profile;
    std::optional<std::string> gcp_service_account;
    // No option fills this; only the `[insights]` section does.
    std::vector<insights::InsightsDatasetConfig> datasets;

    friend bool operator==(const InsightsArgs&, const InsightsArgs&) = default;
};

}  // namespace korvane::insights
