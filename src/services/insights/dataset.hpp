#pragma once

#include <optional>
#include <string>
#include "platform/records/record.hpp"

namespace korvane::insights {

// One pinned dataset of the insights service, an entry of `[[insights.datasets]]`.
struct InsightsDatasetConfig {
    std::string id;
    std::string name;
    std::string path;
    std::optional<std::string> description;

    friend bool operator==(const InsightsDatasetConfig&, const InsightsDatasetConfig&) = default;
};

KORVANE_RECORD(InsightsDatasetConfig, "InsightsDatasetConfig", skip_unknown,
    field("id", &InsightsDatasetConfig::id),
    field("name", &InsightsDatasetConfig::name),
    field("path", &InsightsDatasetConfig::path),
    field("description", &InsightsDatasetConfig::description))

}  // namespace korvane::insights
