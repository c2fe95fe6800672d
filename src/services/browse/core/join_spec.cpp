#include "services/browse/core/join_spec.hpp"

#include <array>
#include <utility>

namespace korvane::browse {

namespace {

std::string_view trim(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::string_view kHiddenPrefix = "__kr_";

}  // namespace

std::string_view display_name(JoinAggregate a) {
    static constexpr std::array<std::string_view, 15> names = {"OnlyUnique", "Sum", "Avg", "Min", "Max", "Count", "CountDistinct", "P25",
                                                               "P50", "P75", "P90", "P95", "ConcatDistinct", "Any", "All"};
    return names.at(static_cast<std::size_t>(a));
}

TypeFamily type_family_of(std::string_view dtype) {
    std::string_view d = trim(dtype);
    if (d.starts_with("Int") || d.starts_with("UInt") || d.starts_with("Float") || d.starts_with("Decimal")) return TypeFamily::numeric;
    if (d.starts_with("Utf8") || d.starts_with("LargeUtf8")) return TypeFamily::text;
    if (d.starts_with("Date") || d.starts_with("Time")) return TypeFamily::temporal;
    if (d == "Boolean") return TypeFamily::boolean;
    return TypeFamily::unknown;
}

std::string_view display_name(TypeFamily f) {
    switch (f) {
        case TypeFamily::numeric: return "Numeric";
        case TypeFamily::text: return "Text";
        case TypeFamily::temporal: return "Temporal";
        case TypeFamily::boolean: return "Bool";
        case TypeFamily::unknown: break;
    }
    return "Unknown";
}

bool aggregate_accepts(JoinAggregate a, TypeFamily f) {
    using A = JoinAggregate;
    using F = TypeFamily;
    switch (a) {
        case A::only_unique: return f != F::unknown;
        case A::min:
        case A::max: return f == F::numeric || f == F::text || f == F::temporal;
        case A::count:
        case A::count_distinct: return true;
        case A::concat_distinct: return f == F::text;
        case A::any:
        case A::all: return f == F::boolean;
        default: return f == F::numeric;  // sum, avg and the percentiles
    }
}

std::optional<std::string> aggregate_family_refusal(JoinAggregate a, TypeFamily f) {
    if (aggregate_accepts(a, f)) return std::nullopt;
    return fmt::format("merge aggregation '{}' is not supported for {} values", display_name(a), display_name(f));
}

Status check_join_spec(std::string_view id, const std::optional<JoinSpec>& spec_opt, const JoinCheckContext& ctx) {
    if (!spec_opt) return {};
    const JoinSpec& spec = *spec_opt;
    if (spec.bring.empty()) return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' brings no columns", id));
    if (trim(spec.on.local).empty() || trim(spec.on.source).empty())
        return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' needs a join key on both sides", id));
    if (spec.additional_on.size() > 4)
        return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' supports at most five exact key pairs", id));
    if (const auto* pick = std::get_if<JoinPickRow>(&spec.match_strategy); pick && trim(pick->order_by).empty())
        return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' needs an ordering column in pick-row mode", id));

    std::vector<const JoinOn*> keys{&spec.on};
    for (const auto& k : spec.additional_on) keys.push_back(&k);
    std::set<std::pair<std::string, std::string>> seen_keys;
    for (const JoinOn* k : keys) {
        if (trim(k->local).empty() || trim(k->source).empty())
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' needs a local and source column for every key", id));
        if (!ctx.columns.contains(k->local))
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': unknown local key column '{}'", id, k->local));
        if (!seen_keys.emplace(k->local, k->source).second)
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': duplicate key '{} = {}'", id, k->local, k->source));
    }

    if (ctx.check_local_conditions && !spec.target_filter.empty())
        if (auto why = ctx.check_local_conditions(spec.target_filter))
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' has invalid local conditions: {}", id, *why));
    if (ctx.check_source_conditions) {
        if (!spec.source_filter.empty())
            if (auto why = ctx.check_source_conditions(spec.source_filter))
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' has invalid source conditions: {}", id, *why));
        for (const auto& b : spec.bring) {
            if (b.value_filter.empty()) continue;
            if (auto why = ctx.check_source_conditions(b.value_filter))
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' output '{}' has invalid conditions: {}", id, b.as, *why));
        }
    }

    const bool aggregate_mode = std::holds_alternative<JoinAggregateMode>(spec.match_strategy);
    std::set<std::string> outputs;
    for (const auto& b : spec.bring) {
        if (!b.composition.empty() && !aggregate_mode)
            return fail(ErrorKind::InvalidInput,
                        fmt::format("merge '{}' output '{}' can expose a calculation composition only in aggregate mode", id, b.as));
        const std::string as(trim(b.as));
        if (as.empty() || as.starts_with(kHiddenPrefix))
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': invalid brought-in column name '{}'", id, b.as));
        if (trim(b.from).empty()) return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': a brought-in column needs a source column", id));
        if (ctx.columns.contains(as))
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': brought-in column '{}' collides with an existing column", id, as));
        if (ctx.formula_columns.contains(as))
            return fail(ErrorKind::InvalidInput,
                        fmt::format("merge '{}': brought-in column '{}' collides with a formula column; rename it or remove the formula", id, as));
        if (ctx.other_outputs.contains(as))
            return fail(ErrorKind::InvalidInput,
                        fmt::format("merge '{}': brought-in column '{}' is already brought in by another merge; rename it or remove the other merge", id, as));
        if (!outputs.insert(as).second)
            return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': duplicate brought-in column '{}'", id, as));
        for (const auto& c : b.composition) {
            if (trim(c.from).empty())
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}' composition for '{}' needs a source column", id, b.as));
            const std::string cas(trim(c.as));
            if (cas.empty() || cas.starts_with(kHiddenPrefix))
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': invalid composition column name '{}'", id, c.as));
            if (ctx.columns.contains(cas))
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': composition column '{}' collides with an existing column", id, cas));
            if (ctx.formula_columns.contains(cas))
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': composition column '{}' collides with a formula column", id, cas));
            if (ctx.other_outputs.contains(cas))
                return fail(ErrorKind::InvalidInput,
                            fmt::format("merge '{}': composition column '{}' is already brought in by another merge", id, cas));
            if (!outputs.insert(cas).second)
                return fail(ErrorKind::InvalidInput, fmt::format("merge '{}': duplicate brought-in or composition column '{}'", id, cas));
        }
    }
    return {};
}

}  // namespace korvane::browse
