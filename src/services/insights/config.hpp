// The insights service's `[insights]` section, its options and their layering. Depends on platform only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/insights/dataset.hpp"
#include "services/insights/args.hpp"
#include "platform/base/error.hpp"
#include "platform/config/section.hpp"
#include "platform/records/record.hpp"

namespace korvane::insights {

// The `[insights]` section: settings of the insights service and its pinned datasets.
struct InsightsConfig {
    std::optional<std::string> bind;
    std::optional<std::uint64_t> scan_row_budget;
    std::optional<std::size_t> max_files_per_scan;
    std::optional<std::uint64_t> exec_timeout_secs;
    std::optional<std::size_t> max_treemap_slices;
    std::vector<InsightsDatasetConfig> datasets;

    friend bool operator==(const InsightsConfig&, const InsightsConfig&) = default;
};

// Lays `[insights]` under the parsed `insights` options; the datasets come from the section alone.
insights::InsightsArgs apply_insights_config(insights::InsightsArgs args, const InsightsConfig& section);

// The check made before the insights service binds: the first failing rule's message.
Status validate_insights_config(const insights::InsightsArgs& args);

KORVANE_RECORD(InsightsConfig, "InsightsConfig", skip_unknown,
    KV_FIELD(InsightsConfig, bind),
    KV_FIELD(InsightsConfig, scan_row_budget),
    KV_FIELD(InsightsConfig, max_files_per_scan, as_usize),
    KV_FIELD(InsightsConfig, exec_timeout_secs),
    KV_FIELD(InsightsConfig, max_treemap_slices, as_usize),
    KV_FIELD(InsightsConfig, datasets, defaulted))

}  // namespace korvane::insights

template <>
inline constexpr std::string_view korvane::platform::config::section_key<korvane::insights::InsightsConfig> = "insights";
