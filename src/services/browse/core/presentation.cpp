#include "services/browse/core/presentation.hpp"

#include <limits>

namespace korvane::browse {

CellStyle CellStyle::apply_patch(const CellStylePatch& p) const {
    CellStyle s = *this;
    if (p.bg) s.bg = p.bg;
    if (p.fg) s.fg = p.fg;
    if (p.bold) s.bold = p.bold;
    if (p.italic) s.italic = p.italic;
    if (p.align) s.align = p.align;
    return s;
}

Result<bool> apply_column_presentation(TablePresentation& state, const std::set<std::string>& column_ids, const std::string& column_id,
                                       const ColumnPresentation& p) {
    if (!column_ids.contains(column_id)) return fail(ErrorKind::InvalidInput, "unknown column_id for this dataset");
    if (p.width_px && (*p.width_px < kMinColumnWidth || *p.width_px > kMaxColumnWidth))
        return fail(ErrorKind::InvalidInput, "column width must be between 56 and 1000 px");
    auto it = state.columns.find(column_id);
    if (p.empty()) {
        if (it == state.columns.end()) return false;
        state.columns.erase(it);
    } else {
        if (it != state.columns.end() && it->second == p) return false;
        state.columns.insert_or_assign(column_id, p);
    }
    if (state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;
    return true;
}

}  // namespace korvane::browse
