#include "services/api/handlers/semantic_models/binding_values.hpp"

namespace korvane::api::handlers::semantic_models {

std::set<std::string> distinct_binding_values(const nlohmann::json& model, std::string_view member) {
    std::set<std::string> out;
    if (!model.is_object()) return out;
    auto bindings = model.find("source_bindings");
    if (bindings == model.end() || !bindings->is_array()) return out;
    for (const auto& b : *bindings) {
        if (!b.is_object()) continue;
        auto v = b.find(std::string(member));
        if (v != b.end() && v->is_string()) out.insert(v->get<std::string>());
    }
    return out;
}

}  // namespace korvane::api::handlers::semantic_models
