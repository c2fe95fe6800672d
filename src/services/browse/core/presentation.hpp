// Column presentation and cell style records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::browse {

enum class ColumnAlign { left, center, right };
KORVANE_ENUM(ColumnAlign, "ColumnAlign", "left", "center", "right")

struct ColumnPresentation {
    std::optional<std::uint16_t> width_px;
    std::optional<ColumnAlign> align;
    bool wrap_text = false;

    bool empty() const { return !width_px && !align && !wrap_text; }
    friend bool operator==(const ColumnPresentation&, const ColumnPresentation&) = default;
};
KORVANE_RECORD(ColumnPresentation, "ColumnPresentation", skip_unknown,
    KV_FIELD(ColumnPresentation, width_px, skip_if_absent),
    KV_FIELD(ColumnPresentation, align, skip_if_absent),
    KV_FIELD(ColumnPresentation, wrap_text, defaulted, skip_when([](bool b) { return !b; })))

struct TablePresentation {
    std::uint64_t revision = 0;
    // By the column's key (its stable id in the store, its name in the data plane's answer), in byte
    // order; a key read twice keeps the later value.
    std::map<std::string, ColumnPresentation> columns;
    friend bool operator==(const TablePresentation&, const TablePresentation&) = default;
};
KORVANE_RECORD(TablePresentation, "TablePresentation", skip_unknown,
    KV_FIELD(TablePresentation, revision),
    KV_FIELD(TablePresentation, columns, defaulted))

struct CellStylePatch;

struct CellStyle {
    std::optional<std::string> bg;
    std::optional<std::string> fg;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<ColumnAlign> align;

    // A value present in the patch replaces the style's; a patch never clears a field.
    CellStyle apply_patch(const CellStylePatch& p) const;
    friend bool operator==(const CellStyle&, const CellStyle&) = default;
};
KORVANE_RECORD(CellStyle, "CellStyle", skip_unknown,
    KV_FIELD(CellStyle, bg, skip_if_absent),
    KV_FIELD(CellStyle, fg, skip_if_absent),
    KV_FIELD(CellStyle, bold, skip_if_absent),
    KV_FIELD(CellStyle, italic, skip_if_absent),
    KV_FIELD(CellStyle, align, skip_if_absent))

// The change a `set_style` operation carries; null reads as absent, only present fields are written.
struct CellStylePatch {
    std::optional<std::string> bg;
    std::optional<std::string> fg;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<ColumnAlign> align;
    friend bool operator==(const CellStylePatch&, const CellStylePatch&) = default;
};
KORVANE_RECORD(CellStylePatch, "CellStylePatch", skip_unknown,
    KV_FIELD(CellStylePatch, bg, skip_if_absent),
    KV_FIELD(CellStylePatch, fg, skip_if_absent),
    KV_FIELD(CellStylePatch, bold, skip_if_absent),
    KV_FIELD(CellStylePatch, italic, skip_if_absent),
    KV_FIELD(CellStylePatch, align, skip_if_absent))

inline constexpr std::uint16_t kMinColumnWidth = 56;
inline constexpr std::uint16_t kMaxColumnWidth = 1000;

// The rules of storing one column's presentation into the table's state (the manifest's
// `presentation_revision` and `column_presentation`): true when the state changed and must be written.
Result<bool> apply_column_presentation(TablePresentation& state, const std::set<std::string>& column_ids, const std::string& column_id,
                                       const ColumnPresentation& p);

}  // namespace korvane::browse
