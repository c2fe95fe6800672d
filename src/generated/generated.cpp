#include "generated/generated.hpp"

namespace korvane::generated {

namespace rec = platform::records;

Result<CellStylePatch> CellStylePatch::deserialize(const rec::Content& value) { return rec::read_content_record<CellStylePatch>(value); }

Result<CellStylePatch> CellStylePatch::deserialize(const nlohmann::json& value) { return rec::read_value_record<CellStylePatch>(value); }

void collect_schema_ids(std::set<std::string>& ids, const std::vector<nlohmann::json>& schemas) {
    for (const auto& s : schemas) {
        if (!s.is_object()) continue;
        auto it = s.find("id");
        if (it != s.end() && it->is_string()) ids.insert(it->get<std::string>());
    }
}

}  // namespace korvane::generated
