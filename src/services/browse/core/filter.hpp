// The grid's filter node, as merge conditions and window requests carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/record.hpp"

namespace korvane::browse {

namespace json = platform::json;

struct Filter {
    std::string field;  // empty: a group node
    std::string op;
    std::optional<json::Value> value;
    std::vector<Filter> filters;

    // "and" or "or", ignoring surrounding blanks and ASCII case.
    bool is_group() const;
    // True when this node or any node below it tests the style, tag, comment or formula state of a
    // cell or row rather than its value.
    bool uses_cellmeta_op() const;
    friend bool operator==(const Filter&, const Filter&) = default;
};

// One of the leaf operators that test cell metadata, ignoring surrounding blanks and ASCII case.
bool is_cellmeta_filter_op(std::string_view op);

KORVANE_RECORD(Filter, "Filter", skip_unknown,
    KV_FIELD(Filter, field, defaulted, skip_when([](const std::string& s) { return s.empty(); })),
    KV_FIELD(Filter, op),
    KV_FIELD(Filter, value),
    KV_FIELD(Filter, filters, defaulted, skip_when([](const std::vector<Filter>& v) { return v.empty(); })))

}  // namespace korvane::browse
