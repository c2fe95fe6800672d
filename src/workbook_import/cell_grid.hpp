// The in-memory table an import plan works on, and the cell budget every grid reader shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::workbook_import {

enum class CellKind : std::uint8_t { Empty = 0, Text = 1, Number = 2, Boolean = 3, Date = 4, Error = 5 };

struct GridCell {
    std::optional<std::uint64_t> merge;
    std::optional<double> source_number;
    std::string text;
    std::optional<std::string> formula;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> source_cell;  // 0-based (row, column)
    CellKind kind = CellKind::Empty;
    std::uint8_t indent = 0;
};

struct MergedRange {
    std::uint64_t first_row = 0;
    std::uint64_t first_col = 0;
    std::uint64_t last_row = 0;
    std::uint64_t last_col = 0;
    friend bool operator==(const MergedRange&, const MergedRange&) = default;
};

struct CellGrid {
    std::vector<std::vector<GridCell>> rows;
    std::vector<MergedRange> merges;
    std::uint64_t width = 0;
};

inline constexpr std::uint64_t MAX_IMPORT_GRID_CELLS = 8'000'000;

// Leading spaces only; tabs and other white space do not indent.
inline std::uint8_t leading_space_indent(const std::string& text) {
    std::size_t n = 0;
    while (n < text.size() && n < 255 && text[n] == ' ') ++n;
    return static_cast<std::uint8_t>(n);
}

}  // namespace korvane::workbook_import
