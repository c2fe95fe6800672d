// What the semantic-model check reads of a model's source bindings. Depends on nlohmann-json only.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::api::handlers::semantic_models {

// The distinct string values of `member` ("source_id", "sheet") over the objects of the model's
// `source_bindings` array, byte for byte. Bindings that are no object, lack the member or hold anything
// but a string there add nothing; a model without such an array gives the empty set.
std::set<std::string> distinct_binding_values(const nlohmann::json& model, std::string_view member);

}  // namespace korvane::api::handlers::semantic_models
