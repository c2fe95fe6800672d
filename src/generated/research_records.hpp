#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "platform/records/record.hpp"

namespace korvane::generated {

enum class AggregationFunction { sum, mean, min, max, last, count };
KORVANE_ENUM(AggregationFunction, "AggregationFunction", "sum", "mean", "min", "max", "last", "count")

enum class AggregationAxis { observations, time, entities };
KORVANE_ENUM(AggregationAxis, "AggregationAxis", "observations", "time", "entities")

// The aggregation a person confirmed as meaningful for a column.
struct AggregationPolicy {
    AggregationFunction function = AggregationFunction::sum;
    AggregationAxis axis = AggregationAxis::observations;
};
KORVANE_RECORD(AggregationPolicy, "AggregationPolicy", refuse_unknown,
               KV_FIELD(AggregationPolicy, function),
               KV_FIELD(AggregationPolicy, axis))

// Explicit unit algebra, tagged by "kind".
struct UnknownDimension {};
KORVANE_RECORD(UnknownDimension, "UnitDimension::Unknown", skip_unknown)

struct Dimensionless {};
KORVANE_RECORD(Dimensionless, "UnitDimension::Dimensionless", skip_unknown)

// Factor name to power, kept ordered by name.
struct DimensionFactors {
    std::map<std::string, std::int16_t> factors;
};
KORVANE_RECORD(DimensionFactors, "UnitDimension::Factors", refuse_unknown, KV_FIELD(DimensionFactors, factors))

struct UnitDimension : std::variant<UnknownDimension, Dimensionless, DimensionFactors> {
    using variant::variant;
};
KORVANE_UNION(UnitDimension, "UnitDimension", internally_tagged("kind"), "unknown", "dimensionless", "factors")

}  // namespace korvane::generated
