#include <gtest/gtest.h>

#include "services/api/handlers/semantic_models/binding_values.hpp"

namespace korvane::api::handlers::semantic_models {
namespace {

TEST(DistinctBindingValues, StringsOnlyByteForByte) {
    using S = std::set<std::string>;
    auto model = nlohmann::json::parse(R"({"source_bindings": [
        {"source_id": "s1", "sheet": "Sheet1"}, {"source_id": "s2"}, {"source_id": "s1", "sheet": "sheet1"},
        {"source_id": 7, "sheet": null}, "s9", null, [{"source_id": "s3"}], {"sheet": ["x"]}]})");
    EXPECT_EQ(distinct_binding_values(model, "source_id"), (S{"s1", "s2"}));
    EXPECT_EQ(distinct_binding_values(model, "sheet"), (S{"Sheet1", "sheet1"}));
    for (const char* none : {R"({})", R"({"source_bindings": {"source_id": "s1"}})", R"([])", R"({"source_bindings": null})"})
        EXPECT_TRUE(distinct_binding_values(nlohmann::json::parse(none), "source_id").empty()) << none;
}

}  // namespace
}  // namespace korvane::api::handlers::semantic_models
