// The grid's window page: rows of one store version with their counts, column schema and the store
// facts a grid client needs beside them; and the analytics answer read back the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/record.hpp"
#include "services/browse/core/dictionary.hpp"
#include "services/browse/core/presentation.hpp"
#include "services/browse/core/store_records.hpp"

namespace korvane::browse {

namespace json = platform::json;

struct ColumnInfo {
    std::string name;
    std::string dtype;
    std::optional<std::string> column_id;
    std::optional<DictionaryBinding> dictionary;
    std::optional<std::string> formula;
    std::optional<std::string> joined_from;
    std::optional<std::string> format;
    std::optional<ColumnPresentation> presentation;
    friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};
KORVANE_RECORD(ColumnInfo, "ColumnInfo", skip_unknown,
    KV_FIELD(ColumnInfo, name),
    KV_FIELD(ColumnInfo, dtype),
    KV_FIELD(ColumnInfo, column_id, defaulted, skip_if_absent),
    KV_FIELD(ColumnInfo, dictionary, defaulted, skip_if_absent),
    KV_FIELD(ColumnInfo, formula, defaulted, skip_if_absent),
    KV_FIELD(ColumnInfo, joined_from, defaulted, skip_if_absent),
    KV_FIELD(ColumnInfo, format, defaulted, skip_if_absent),
    KV_FIELD(ColumnInfo, presentation, defaulted, skip_if_absent))

// `rows` hold page-encoded cells keyed by column name; `attrs` maps a row id (decimal text) to that
// row's cell metadata by column. The formula availability belongs to the formula result cache and
// travels here as it came.
struct Page {
    std::vector<json::Value> rows;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> unfiltered_total;
    bool count_pending = false;
    std::vector<ColumnInfo> schema;
    std::uint64_t version = 0;
    std::uint64_t presentation_revision = 0;
    std::map<std::string, json::Value> attrs;
    std::uint64_t compactable_layers = 0;
    std::optional<CompactInfo> compaction;
    std::uint64_t cell_formula_layers = 0;
    std::optional<std::string> duplicate_column;
    std::vector<std::int64_t> duplicate_rids;
    std::optional<json::Value> formula_calculation;
    friend bool operator==(const Page&, const Page&) = default;
};
KORVANE_RECORD(Page, "Page", skip_unknown,
    KV_FIELD(Page, rows),
    KV_FIELD(Page, total),
    KV_FIELD(Page, unfiltered_total, defaulted, skip_if_absent),
    KV_FIELD(Page, count_pending, defaulted, skip_when([](bool b) { return !b; })),
    KV_FIELD(Page, schema),
    KV_FIELD(Page, version),
    KV_FIELD(Page, presentation_revision, defaulted),
    KV_FIELD(Page, attrs, defaulted, skip_when([](const auto& m) { return m.empty(); })),
    KV_FIELD(Page, compactable_layers, defaulted),
    KV_FIELD(Page, compaction, defaulted, skip_if_absent),
    KV_FIELD(Page, cell_formula_layers, defaulted),
    KV_FIELD(Page, duplicate_column, defaulted, skip_if_absent),
    KV_FIELD(Page, duplicate_rids, defaulted, skip_when([](const auto& v) { return v.empty(); })),
    KV_FIELD(Page, formula_calculation, defaulted, skip_if_absent))

struct WidgetColumn {
    std::string name;
    std::string dtype;
    friend bool operator==(const WidgetColumn&, const WidgetColumn&) = default;
};
KORVANE_RECORD(WidgetColumn, "WidgetColumn", skip_unknown, KV_FIELD(WidgetColumn, name), KV_FIELD(WidgetColumn, dtype))

struct WidgetCalculation {
    std::vector<WidgetColumn> schema;
    std::vector<json::Value> results;
    friend bool operator==(const WidgetCalculation&, const WidgetCalculation&) = default;
};
KORVANE_RECORD(WidgetCalculation, "WidgetCalculation", skip_unknown,
    KV_FIELD(WidgetCalculation, schema), KV_FIELD(WidgetCalculation, results))

}  // namespace korvane::browse
