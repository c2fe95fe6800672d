// Answers of the grid data plane that a browse node sends back: change signals, merge repins, marks,
// fills, recalculation failures, pivots, distinct values, column aggregates, merge previews and the
// formula cells of an export. Cell values in them follow the page cell encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/record.hpp"

namespace korvane::browse {

namespace json = platform::json;

inline constexpr auto kSkipFalse = [](bool b) { return !b; };
inline constexpr auto kSkipNoItems = [](const auto& v) { return v.empty(); };

struct ChangeSignal {
    std::uint64_t head_seq = 0;
    std::uint64_t presentation_revision = 0;
    std::uint64_t formula_calculation_revision = 0;
    std::uint32_t formula_capability_version = 0;
    friend bool operator==(const ChangeSignal&, const ChangeSignal&) = default;
};
KORVANE_RECORD(ChangeSignal, "ChangeSignal", skip_unknown,
    KV_FIELD(ChangeSignal, head_seq),
    KV_FIELD(ChangeSignal, presentation_revision),
    KV_FIELD(ChangeSignal, formula_calculation_revision, defaulted),
    KV_FIELD(ChangeSignal, formula_capability_version, defaulted))

struct MergeRepinOutcome {
    bool repinned = false;
    std::uint64_t source_at = 0;
    std::uint64_t head_seq = 0;
    friend bool operator==(const MergeRepinOutcome&, const MergeRepinOutcome&) = default;
};
KORVANE_RECORD(MergeRepinOutcome, "MergeRepinOutcome", skip_unknown,
    KV_FIELD(MergeRepinOutcome, repinned),
    KV_FIELD(MergeRepinOutcome, source_at),
    KV_FIELD(MergeRepinOutcome, head_seq))

// Mark navigation answers an optional MarkHit: null when no further mark lies that way.
struct MarkHit {
    std::uint64_t offset = 0;
    std::int64_t rid = 0;
    std::string kind;
    std::optional<std::string> col;
    friend bool operator==(const MarkHit&, const MarkHit&) = default;
};
KORVANE_RECORD(MarkHit, "MarkHit", skip_unknown,
    KV_FIELD(MarkHit, offset),
    KV_FIELD(MarkHit, rid),
    KV_FIELD(MarkHit, kind),
    KV_FIELD(MarkHit, col))

struct FillTargetOut {
    std::int64_t rid = 0;
    std::optional<std::string> col;
    std::string src;
    friend bool operator==(const FillTargetOut&, const FillTargetOut&) = default;
};
KORVANE_RECORD(FillTargetOut, "FillTargetOut", skip_unknown,
    KV_FIELD(FillTargetOut, rid),
    KV_FIELD(FillTargetOut, col, skip_if_absent),
    KV_FIELD(FillTargetOut, src))

struct FormulaCacheRebuildError {
    std::int64_t rid = 0;
    std::string col;
    std::string message;
    friend bool operator==(const FormulaCacheRebuildError&, const FormulaCacheRebuildError&) = default;
};
KORVANE_RECORD(FormulaCacheRebuildError, "FormulaCacheRebuildError", skip_unknown,
    KV_FIELD(FormulaCacheRebuildError, rid),
    KV_FIELD(FormulaCacheRebuildError, col),
    KV_FIELD(FormulaCacheRebuildError, message))

// ---------------------------------------------------------------------------------------------
// Pivot

struct PivotValueOut {
    std::string field;
    std::string agg;
    std::string label;
    friend bool operator==(const PivotValueOut&, const PivotValueOut&) = default;
};
KORVANE_RECORD(PivotValueOut, "PivotValueOut", skip_unknown,
    KV_FIELD(PivotValueOut, field), KV_FIELD(PivotValueOut, agg), KV_FIELD(PivotValueOut, label))

// Cells are page-encoded values; `cells[r][c * values.size() + v]` with column fields.
struct PivotMatrix {
    std::vector<std::string> row_fields;
    std::vector<std::string> column_fields;
    std::vector<PivotValueOut> values;
    std::vector<std::vector<std::string>> row_keys;
    std::vector<std::vector<std::string>> col_headers;
    std::vector<std::vector<json::Value>> cells;
    std::vector<std::vector<json::Value>> row_totals;
    std::vector<std::vector<json::Value>> col_totals;
    std::vector<json::Value> grand_totals;
    std::uint64_t distinct_rows = 0;
    std::uint64_t distinct_cols = 0;
    bool capped = false;
    std::optional<std::string> cap_message;
    friend bool operator==(const PivotMatrix&, const PivotMatrix&) = default;
};
KORVANE_RECORD(PivotMatrix, "PivotMatrix", skip_unknown,
    KV_FIELD_KEY(PivotMatrix, row_fields, "rowFields"),
    KV_FIELD_KEY(PivotMatrix, column_fields, "columnFields"),
    KV_FIELD_KEY(PivotMatrix, values, "values"),
    KV_FIELD_KEY(PivotMatrix, row_keys, "rowKeys"),
    KV_FIELD_KEY(PivotMatrix, col_headers, "colHeaders"),
    KV_FIELD_KEY(PivotMatrix, cells, "cells"),
    KV_FIELD_KEY(PivotMatrix, row_totals, "rowTotals"),
    KV_FIELD_KEY(PivotMatrix, col_totals, "colTotals"),
    KV_FIELD_KEY(PivotMatrix, grand_totals, "grandTotals"),
    KV_FIELD_KEY(PivotMatrix, distinct_rows, "distinctRows"),
    KV_FIELD_KEY(PivotMatrix, distinct_cols, "distinctCols"),
    KV_FIELD_KEY(PivotMatrix, capped, "capped"),
    KV_FIELD_KEY(PivotMatrix, cap_message, "capMessage"))

// The row and column keys a pivot keeps under its caps, and what the answer says about the cut.
struct PivotCaps {
    std::uint64_t distinct_rows = 0;
    std::uint64_t distinct_cols = 0;
    std::uint64_t kept_rows = 0;
    std::uint64_t kept_cols = 0;
    bool capped = false;
    std::optional<std::string> cap_message;
};
// Column keys are cut only when the pivot has column fields.
PivotCaps pivot_caps(std::uint64_t row_keys, std::uint64_t col_keys, bool has_column_fields, std::uint64_t max_rows,
                     std::uint64_t max_cols);

// ---------------------------------------------------------------------------------------------
// Marks

struct MarkBucket {
    std::string kind;
    std::uint64_t bucket = 0;
    std::uint64_t count = 0;
    friend bool operator==(const MarkBucket&, const MarkBucket&) = default;
};
KORVANE_RECORD(MarkBucket, "MarkBucket", skip_unknown,
    KV_FIELD(MarkBucket, kind), KV_FIELD(MarkBucket, bucket), KV_FIELD(MarkBucket, count))

struct MarkCell {
    std::string col;
    std::string kind;
    std::optional<std::string> note;
    friend bool operator==(const MarkCell&, const MarkCell&) = default;
};
KORVANE_RECORD(MarkCell, "MarkCell", skip_unknown,
    KV_FIELD(MarkCell, col), KV_FIELD(MarkCell, kind), KV_FIELD(MarkCell, note, defaulted, skip_if_absent))

struct MarkEntry {
    std::uint64_t offset = 0;
    std::int64_t rid = 0;
    std::string kind;
    std::optional<std::string> col;
    std::optional<std::string> note;
    std::vector<MarkCell> cells;
    bool row_marked = false;
    friend bool operator==(const MarkEntry&, const MarkEntry&) = default;
};
KORVANE_RECORD(MarkEntry, "MarkEntry", skip_unknown,
    KV_FIELD(MarkEntry, offset),
    KV_FIELD(MarkEntry, rid),
    KV_FIELD(MarkEntry, kind),
    KV_FIELD(MarkEntry, col, defaulted, skip_if_absent),
    KV_FIELD(MarkEntry, note, defaulted, skip_if_absent),
    KV_FIELD(MarkEntry, cells, defaulted, skip_when(kSkipNoItems)),
    KV_FIELD(MarkEntry, row_marked, defaulted, skip_when(kSkipFalse)))

struct MarksResult {
    std::uint64_t total_rows = 0;
    std::uint64_t total_marks = 0;
    std::vector<MarkBucket> buckets;
    std::vector<MarkEntry> marks;
    friend bool operator==(const MarksResult&, const MarksResult&) = default;
};
KORVANE_RECORD(MarksResult, "MarksResult", skip_unknown,
    KV_FIELD(MarksResult, total_rows),
    KV_FIELD(MarksResult, total_marks),
    KV_FIELD(MarksResult, buckets),
    KV_FIELD(MarksResult, marks, defaulted, skip_when(kSkipNoItems)))

// The scroll-bar bucket of the row at `offset` in a view of `total_rows` rows split into `buckets`
// (both positive). The product is taken in 128 bits so a large view cannot wrap it.
std::uint64_t mark_bucket(std::uint64_t offset, std::uint64_t buckets, std::uint64_t total_rows);

// ---------------------------------------------------------------------------------------------
// Distinct values and aggregates

struct DistinctValue {
    std::string value;
    std::int64_t count = 0;
    friend bool operator==(const DistinctValue&, const DistinctValue&) = default;
};
KORVANE_RECORD(DistinctValue, "DistinctValue", skip_unknown, KV_FIELD(DistinctValue, value), KV_FIELD(DistinctValue, count))

struct DistinctValuesPage {
    std::vector<DistinctValue> values;
    bool truncated = false;
    std::int64_t blank_count = 0;
    std::int64_t distinct_total = 0;
    std::int64_t empty_string_count = 0;
    friend bool operator==(const DistinctValuesPage&, const DistinctValuesPage&) = default;
};
KORVANE_RECORD(DistinctValuesPage, "DistinctValuesPage", skip_unknown,
    KV_FIELD(DistinctValuesPage, values),
    KV_FIELD(DistinctValuesPage, truncated),
    KV_FIELD(DistinctValuesPage, blank_count, defaulted),
    KV_FIELD(DistinctValuesPage, distinct_total, defaulted),
    KV_FIELD(DistinctValuesPage, empty_string_count, defaulted))

// The four results are cell values; null is a present value, so every key is required.
struct ColumnAgg {
    std::string column;
    std::int64_t count = 0;
    json::Value sum;
    json::Value avg;
    json::Value min;
    json::Value max;
    friend bool operator==(const ColumnAgg&, const ColumnAgg&) = default;
};
KORVANE_RECORD(ColumnAgg, "ColumnAgg", skip_unknown,
    KV_FIELD(ColumnAgg, column), KV_FIELD(ColumnAgg, count), KV_FIELD(ColumnAgg, sum), KV_FIELD(ColumnAgg, avg),
    KV_FIELD(ColumnAgg, min), KV_FIELD(ColumnAgg, max))

// ---------------------------------------------------------------------------------------------
// Merge preview

struct MergeMultiplicity {
    std::uint64_t extra_rows = 0;
    std::uint64_t max_matches = 0;
    std::uint64_t keys_with_2 = 0;
    std::uint64_t keys_with_3_to_5 = 0;
    std::uint64_t keys_with_6_to_10 = 0;
    std::uint64_t keys_with_more_than_10 = 0;
    friend bool operator==(const MergeMultiplicity&, const MergeMultiplicity&) = default;
};
KORVANE_RECORD(MergeMultiplicity, "MergeMultiplicity", skip_unknown,
    KV_FIELD(MergeMultiplicity, extra_rows),
    KV_FIELD(MergeMultiplicity, max_matches),
    KV_FIELD(MergeMultiplicity, keys_with_2),
    KV_FIELD(MergeMultiplicity, keys_with_3_to_5),
    KV_FIELD(MergeMultiplicity, keys_with_6_to_10),
    KV_FIELD(MergeMultiplicity, keys_with_more_than_10))

// The spread of eligible source rows over the source keys, from each key's row count. Counts that
// are absent or not non-negative integers are skipped.
MergeMultiplicity merge_multiplicity(const std::vector<json::Value>& eligible_counts);

struct MergeCoverage {
    std::string target;
    std::uint64_t populated = 0;
    friend bool operator==(const MergeCoverage&, const MergeCoverage&) = default;
};
KORVANE_RECORD(MergeCoverage, "MergeCoverage", skip_unknown, KV_FIELD(MergeCoverage, target), KV_FIELD(MergeCoverage, populated))

struct MergeCompositionProfile {
    std::string target;
    std::uint64_t max_items = 0;
    bool exceeds_limit = false;
    friend bool operator==(const MergeCompositionProfile&, const MergeCompositionProfile&) = default;
};
KORVANE_RECORD(MergeCompositionProfile, "MergeCompositionProfile", skip_unknown,
    KV_FIELD(MergeCompositionProfile, target), KV_FIELD(MergeCompositionProfile, max_items),
    KV_FIELD(MergeCompositionProfile, exceeds_limit))

struct MergePreviewOutcome {
    std::uint64_t source_at = 0;
    std::uint64_t matched = 0;
    std::uint64_t total = 0;
    std::uint64_t key_matched = 0;
    std::uint64_t source_matched = 0;
    std::uint64_t duplicate_source_keys = 0;
    MergeMultiplicity multiplicity;
    std::vector<MergeCoverage> coverage;
    std::vector<MergeCompositionProfile> composition;
    std::vector<json::Value> sample;  // objects from output column name to cell value
    std::vector<std::string> collisions;
    friend bool operator==(const MergePreviewOutcome&, const MergePreviewOutcome&) = default;
};
KORVANE_RECORD(MergePreviewOutcome, "MergePreviewOutcome", skip_unknown,
    KV_FIELD(MergePreviewOutcome, source_at),
    KV_FIELD(MergePreviewOutcome, matched),
    KV_FIELD(MergePreviewOutcome, total),
    KV_FIELD(MergePreviewOutcome, key_matched, defaulted),
    KV_FIELD(MergePreviewOutcome, source_matched, defaulted),
    KV_FIELD(MergePreviewOutcome, duplicate_source_keys, defaulted),
    KV_FIELD(MergePreviewOutcome, multiplicity, defaulted),
    KV_FIELD(MergePreviewOutcome, coverage, defaulted),
    KV_FIELD(MergePreviewOutcome, composition, defaulted),
    KV_FIELD(MergePreviewOutcome, sample),
    KV_FIELD(MergePreviewOutcome, collisions))

// ---------------------------------------------------------------------------------------------
// Export

struct CellFormulaCell {
    std::uint32_t row = 0;
    std::string col;
    std::string src;
    friend bool operator==(const CellFormulaCell&, const CellFormulaCell&) = default;
};
KORVANE_RECORD(CellFormulaCell, "CellFormulaCell", skip_unknown,
    KV_FIELD(CellFormulaCell, row), KV_FIELD(CellFormulaCell, col), KV_FIELD(CellFormulaCell, src))

}  // namespace korvane::browse
