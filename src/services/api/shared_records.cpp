#include "services/api/shared_records.hpp"

#include <cmath>

#include <fmt/format.h>

namespace korvane::api {

std::string_view type_family_name(TypeFamily family) {
    switch (family) {
        case TypeFamily::numeric: return "Numeric";
        case TypeFamily::text: return "Text";
        case TypeFamily::temporal: return "Temporal";
        case TypeFamily::boolean: return "Bool";
        case TypeFamily::unknown: break;
    }
    return "Unknown";
}

nlohmann::ordered_json heatmap_json(const HeatmapResult& result) {
    auto axis = [](const std::vector<HeatmapAxisItem>& items) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& i : items) {
            nlohmann::ordered_json o;
            o["id"] = i.id;
            o["label"] = i.label;
            out.push_back(std::move(o));
        }
        return out;
    };
    nlohmann::ordered_json out;
    out["rows"] = axis(result.rows);
    out["columns"] = axis(result.columns);
    auto cells = nlohmann::ordered_json::array();
    for (const auto& row : result.cells) {
        auto r = nlohmann::ordered_json::array();
        for (const auto& v : row) {
            if (v && std::isfinite(*v)) r.push_back(*v);
            else r.push_back(nullptr);
        }
        cells.push_back(std::move(r));
    }
    out["cells"] = std::move(cells);
    out["truncated"] = result.truncated;
    return out;
}

Status SnapshotByteBudget::take(std::size_t n) {
    if (n > left_) return std::unexpected(Error::resource_exhausted("snapshot file byte limit exceeded"));
    left_ -= n;
    return {};
}

Error snapshot_error(const Error& cause) { return Error(cause.kind(), fmt::format("snapshot: {}", cause.message())); }

std::string formula_calculation_state_text(std::string_view calculation_id, std::string_view state) {
    return fmt::format("formula calculation {} is {}", calculation_id, state);
}

}  // namespace korvane::api
