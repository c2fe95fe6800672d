#include "platform/records/json_schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::platform::records::schema_test {

enum class Level { low, high };
KORVANE_ENUM(Level, "Level", "low", "high")

struct Factors {
    std::map<std::string, std::int16_t> factors;
};
KORVANE_RECORD(Factors, "Dimension::Factors", refuse_unknown, field("factors", &Factors::factors))
struct Unknown {};
KORVANE_RECORD(Unknown, "Dimension::Unknown", skip_unknown)
struct Dimension : std::variant<Unknown, Factors> {
    using variant::variant;
};
KORVANE_UNION(Dimension, "Dimension", internally_tagged("kind"), "unknown", "factors")

struct Point {
    double x = 0;
    float y = 0;
};
KORVANE_RECORD(Point, "Shape::Point", skip_unknown, field("x", &Point::x), field("y", &Point::y))
using Shape = std::variant<std::monostate, std::string, Point>;
KORVANE_UNION(Shape, "Shape", externally_tagged, "none", "label", "point")

struct Holder {
    std::optional<Dimension> dimension;
    std::vector<Shape> shapes;
    std::map<Level, bool> by_level;
    std::int64_t count = 0;
    json::Value extra;
};
KORVANE_RECORD(Holder, "Holder", skip_unknown, field("dimension", &Holder::dimension, skip_if_absent),
               field("shapes", &Holder::shapes, defaulted), field("by_level", &Holder::by_level),
               field("count", &Holder::count, default_value(5)), field("extra", &Holder::extra))

namespace other {
struct Point {
    int x = 0;
};
KORVANE_RECORD(Point, "Shape::Point", skip_unknown, field("x", &Point::x))
struct Both {
    schema_test::Point a;
    other::Point b;
};
KORVANE_RECORD(Both, "Both", skip_unknown, field("a", &Both::a), field("b", &Both::b))
}  // namespace other

TEST(JsonSchema, EveryKindOfDeclarationBecomesASchema) {
    SchemaSet set("#/defs/");
    EXPECT_EQ(json::to_text(set.record(record_type_of<Holder>())), R"({"$ref":"#/defs/Holder"})");
    auto defs = set.definitions();
    ASSERT_TRUE(defs) << defs.error().message();
    struct Case {
        std::string name;
        std::string schema;
    };
    std::vector<Case> cases = {
        {"Holder",
         R"({"properties":{"by_level":{"additionalProperties":{"type":"boolean"},"propertyNames":{"$ref":"#/defs/Level"},"type":"object"},)"
         R"("count":{"format":"int64","type":"integer"},"dimension":{"anyOf":[{"$ref":"#/defs/Dimension"},{"type":"null"}]},)"
         R"("extra":{},"shapes":{"items":{"$ref":"#/defs/Shape"},"type":"array"}},"required":["by_level","extra"],"type":"object"})"},
        {"Level", R"({"enum":["low","high"],"type":"string"})"},
        // Internally tagged: the tag beside the alternative's own fields.
        {"Dimension",
         R"({"oneOf":[{"properties":{"kind":{"const":"unknown","type":"string"}},"required":["kind"],"type":"object"},)"
         R"({"additionalProperties":false,"properties":{"factors":{"additionalProperties":{"format":"int16","type":"integer"},"type":"object"},)"
         R"("kind":{"const":"factors","type":"string"}},"required":["kind","factors"],"type":"object"}]})"},
        // Externally tagged: a unit alternative is its name, the others an object with one key.
        {"Shape",
         R"({"oneOf":[{"const":"none","type":"string"},)"
         R"({"additionalProperties":false,"properties":{"label":{"type":"string"}},"required":["label"],"type":"object"},)"
         R"({"additionalProperties":false,"properties":{"point":{"$ref":"#/defs/Shape.Point"}},"required":["point"],"type":"object"}]})"},
        {"Shape.Point",
         R"({"properties":{"x":{"format":"double","type":"number"},"y":{"format":"float","type":"number"}},"required":["x","y"],"type":"object"})"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(defs->contains(k.name)) << k.name;
        EXPECT_EQ(json::to_text((*defs)[k.name]), k.schema) << k.name;
    }
    EXPECT_EQ(defs->size(), cases.size());
}

TEST(JsonSchema, TwoTypesUnderOneNameAreRefused) {
    SchemaSet set;
    set.record(record_type_of<other::Both>());
    auto defs = set.definitions();
    ASSERT_FALSE(defs);
    EXPECT_EQ(defs.error().message(), "two different types are declared as `Shape.Point`");
}

}  // namespace korvane::platform::records::schema_test
