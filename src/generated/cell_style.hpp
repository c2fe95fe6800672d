#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::generated {

enum class CellAlign { left, center, right };
KORVANE_ENUM(CellAlign, "CellAlign", "left", "center", "right")

// A partial set of presentation attributes for grid cells; every field may be left empty.
struct CellStylePatch {
    std::optional<std::string> bg;
    std::optional<std::string> fg;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<CellAlign> align;

    // Reads the buffered value of a `style` member (repeated keys still count as repeated).
    static Result<CellStylePatch> deserialize(const platform::records::Content& value);
    static Result<CellStylePatch> deserialize(const nlohmann::json& value);
};
// In the array form the elements may stop early: every field defaults to empty.
KORVANE_RECORD(CellStylePatch, "CellStylePatch", skip_unknown,
               KV_FIELD(CellStylePatch, bg, defaulted),
               KV_FIELD(CellStylePatch, fg, defaulted),
               KV_FIELD(CellStylePatch, bold, defaulted),
               KV_FIELD(CellStylePatch, italic, defaulted),
               KV_FIELD(CellStylePatch, align, defaulted))

}  // namespace korvane::generated
