// Merge (join) specification records and the checks a commit applies to a `set_join` spec.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"
#include "services/browse/core/filter.hpp"

namespace korvane::browse {

struct JoinSource {
    std::int64_t dataset_id = 0;
    std::uint64_t at = 0;
    friend bool operator==(const JoinSource&, const JoinSource&) = default;
};
KORVANE_RECORD(JoinSource, "JoinSource", skip_unknown, KV_FIELD(JoinSource, dataset_id), KV_FIELD(JoinSource, at))

struct JoinOn {
    std::string local;
    std::string source;
    friend bool operator==(const JoinOn&, const JoinOn&) = default;
};
KORVANE_RECORD(JoinOn, "JoinOn", skip_unknown, KV_FIELD(JoinOn, local), KV_FIELD(JoinOn, source))

struct JoinUnique {
    friend bool operator==(const JoinUnique&, const JoinUnique&) = default;
};
KORVANE_RECORD(JoinUnique, "JoinMatchStrategy::Unique", skip_unknown)
struct JoinPickRow {
    std::string order_by;
    bool descending = false;
    friend bool operator==(const JoinPickRow&, const JoinPickRow&) = default;
};
KORVANE_RECORD(JoinPickRow, "JoinMatchStrategy::PickRow", skip_unknown, KV_FIELD(JoinPickRow, order_by), KV_FIELD(JoinPickRow, descending))
struct JoinAggregateMode {
    friend bool operator==(const JoinAggregateMode&, const JoinAggregateMode&) = default;
};
KORVANE_RECORD(JoinAggregateMode, "JoinMatchStrategy::Aggregate", skip_unknown)

struct JoinMatchStrategy : std::variant<JoinUnique, JoinPickRow, JoinAggregateMode> {
    using variant::variant;
};
KORVANE_UNION(JoinMatchStrategy, "JoinMatchStrategy", internally_tagged("mode"), "unique", "pick_row", "aggregate")

enum class JoinAggregate {
    only_unique, sum, avg, min, max, count, count_distinct, p25, p50, p75, p90, p95, concat_distinct, any, all,
};
KORVANE_ENUM(JoinAggregate, "JoinAggregate", "only_unique", "sum", "avg", "min", "max", "count", "count_distinct", "p25", "p50",
             "p75", "p90", "p95", "concat_distinct", "any", "all")
// "OnlyUnique", "Sum", ...: the name in refusals.
std::string_view display_name(JoinAggregate a);

// The family of a column decided from its dtype text.
enum class TypeFamily { numeric, text, temporal, boolean, unknown };
TypeFamily type_family_of(std::string_view dtype);
std::string_view display_name(TypeFamily f);  // "Numeric", "Text", "Temporal", "Bool", "Unknown"
bool aggregate_accepts(JoinAggregate a, TypeFamily f);
// "merge aggregation '{}' is not supported for {} values", or nothing when accepted.
std::optional<std::string> aggregate_family_refusal(JoinAggregate a, TypeFamily f);

struct JoinCompositionColumn {
    std::string from;
    std::string as;
    friend bool operator==(const JoinCompositionColumn&, const JoinCompositionColumn&) = default;
};
KORVANE_RECORD(JoinCompositionColumn, "JoinCompositionColumn", skip_unknown, KV_FIELD(JoinCompositionColumn, from),
               KV_FIELD(JoinCompositionColumn, as))

inline constexpr auto kSkipEmpty = [](const auto& v) { return v.empty(); };

struct JoinBring {
    std::string from;
    std::string as;
    std::optional<std::string> if_not_found;
    std::vector<Filter> value_filter;
    JoinAggregate aggregate = JoinAggregate::only_unique;
    std::vector<JoinCompositionColumn> composition;
    friend bool operator==(const JoinBring&, const JoinBring&) = default;
};
KORVANE_RECORD(JoinBring, "JoinBring", skip_unknown,
    KV_FIELD(JoinBring, from),
    KV_FIELD(JoinBring, as),
    KV_FIELD(JoinBring, if_not_found, skip_if_absent),
    KV_FIELD(JoinBring, value_filter, defaulted, skip_when(kSkipEmpty)),
    KV_FIELD(JoinBring, aggregate, default_value(JoinAggregate::only_unique)),
    KV_FIELD(JoinBring, composition, defaulted, skip_when(kSkipEmpty)))

struct JoinSpec {
    JoinSource source;
    JoinOn on;
    std::vector<JoinOn> additional_on;
    std::vector<Filter> source_filter;
    std::vector<Filter> target_filter;
    JoinMatchStrategy match_strategy;
    std::vector<JoinBring> bring;
    friend bool operator==(const JoinSpec&, const JoinSpec&) = default;
};
KORVANE_RECORD(JoinSpec, "JoinSpec", skip_unknown,
    KV_FIELD(JoinSpec, source),
    KV_FIELD(JoinSpec, on),
    KV_FIELD(JoinSpec, additional_on, defaulted, skip_when(kSkipEmpty)),
    KV_FIELD(JoinSpec, source_filter, defaulted, skip_when(kSkipEmpty)),
    KV_FIELD(JoinSpec, target_filter, defaulted, skip_when(kSkipEmpty)),
    KV_FIELD(JoinSpec, match_strategy, defaulted),
    KV_FIELD(JoinSpec, bring))

// A committed merge as the journal and the data plane report it: every field is written, empty lists
// and an absent `if_not_found` (as null) included.
struct JoinBringResolved {
    std::string source_col;
    std::string target;
    std::optional<std::string> if_not_found;
    std::vector<Filter> value_filter;
    JoinAggregate aggregate = JoinAggregate::only_unique;
    std::vector<JoinCompositionColumn> composition;
    friend bool operator==(const JoinBringResolved&, const JoinBringResolved&) = default;
};
KORVANE_RECORD(JoinBringResolved, "JoinBringResolved", skip_unknown,
    KV_FIELD(JoinBringResolved, source_col),
    KV_FIELD(JoinBringResolved, target),
    KV_FIELD(JoinBringResolved, if_not_found),
    KV_FIELD(JoinBringResolved, value_filter, defaulted),
    KV_FIELD(JoinBringResolved, aggregate, default_value(JoinAggregate::only_unique)),
    KV_FIELD(JoinBringResolved, composition, defaulted))

struct JoinResolved {
    std::string join_id;
    std::int64_t source_dataset_id = 0;
    std::uint64_t source_at = 0;
    std::string on_local;
    std::string on_source;
    std::vector<JoinOn> additional_on;
    std::vector<Filter> source_filter;
    std::vector<Filter> target_filter;
    JoinMatchStrategy match_strategy;
    std::vector<JoinBringResolved> brings;
    friend bool operator==(const JoinResolved&, const JoinResolved&) = default;
};
KORVANE_RECORD(JoinResolved, "JoinResolved", skip_unknown,
    KV_FIELD(JoinResolved, join_id),
    KV_FIELD(JoinResolved, source_dataset_id),
    KV_FIELD(JoinResolved, source_at),
    KV_FIELD(JoinResolved, on_local),
    KV_FIELD(JoinResolved, on_source),
    KV_FIELD(JoinResolved, additional_on, defaulted),
    KV_FIELD(JoinResolved, source_filter, defaulted),
    KV_FIELD(JoinResolved, target_filter, defaulted),
    KV_FIELD(JoinResolved, match_strategy, defaulted),
    KV_FIELD(JoinResolved, brings))

// What the commit knows of the edited dataset when it checks a `set_join` spec. The condition
// checkers belong to the merge-condition compiler; each answers the compiler's reason on refusal.
struct JoinCheckContext {
    std::set<std::string> columns;          // existing columns of the edited dataset
    std::set<std::string> formula_columns;  // columns that carry a column formula
    std::set<std::string> other_outputs;    // columns brought in by the other active merges
    std::function<std::optional<std::string>(const std::vector<Filter>&)> check_local_conditions;
    std::function<std::optional<std::string>(const std::vector<Filter>&)> check_source_conditions;
};

// The validity rules of a `set_join`, in order; the first failure is the refusal (a null spec is valid).
Status check_join_spec(std::string_view join_id, const std::optional<JoinSpec>& spec, const JoinCheckContext& ctx);

}  // namespace korvane::browse
