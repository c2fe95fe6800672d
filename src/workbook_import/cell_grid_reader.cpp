#include "workbook_import/cell_grid_reader.hpp"

#include <algorithm>
#include <fmt/ranges.h>
#include <limits>

#include "workbook_import/workbook_file.hpp"
#include "workbook_import/xlsx_package.hpp"

namespace korvane::workbook_import {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

CellKind kind_of(const SpreadsheetValue& v) {
    switch (v.index()) {
        case 0: return CellKind::Empty;
        case 1: case 2: return CellKind::Number;
        case 3: return std::get<std::string>(v).empty() ? CellKind::Empty : CellKind::Text;
        case 4: return CellKind::Boolean;
        case 5: case 6: case 7: return CellKind::Date;
        default: return CellKind::Error;
    }
}

std::string too_large(std::string_view sheet) {
    return fmt::format("sheet '{}' too large for the import engine: more than {} cells. Import without a transform "
                       "plan, or split the sheet.",
                       sheet, MAX_IMPORT_GRID_CELLS);
}

struct PlacedCell {
    std::uint32_t row, col;
    GridCell cell;
};

}  // namespace

Result<std::string> resolve_sheet_name(const std::vector<std::string>& names,
                                       const std::optional<std::string>& requested,
                                       const std::filesystem::path& path) {
    if (names.empty()) return failf(ErrorKind::InvalidInput, "{}: workbook has no sheets", path.string());
    if (!requested) return names.front();
    for (const auto& n : names)
        if (ascii_iequal(n, *requested)) return n;
    return failf(ErrorKind::NotFound, "sheet '{}' not found in {}; available: [{}]", *requested, path.string(),
                 fmt::join(names, ", "));
}

void attach_sheet_formulas(const std::vector<SheetFormulaCell>& formulas, std::uint32_t first_row,
                           std::uint32_t first_col, CellGrid& grid) {
    const std::uint64_t end_row = static_cast<std::uint64_t>(first_row) + grid.rows.size();
    for (const auto& f : formulas) {
        if (f.row >= end_row) break;
        if (f.row < first_row || f.col < first_col) continue;
        auto& row = grid.rows[f.row - first_row];
        if (f.col - first_col >= row.size()) continue;
        GridCell& cell = row[f.col - first_col];
        cell.formula = f.text.empty() ? std::nullopt : std::optional<std::string>(f.text);
        cell.source_cell = std::pair{f.row, f.col};
    }
}

Result<CellGrid> read_sheet_cell_grid_generic(const std::filesystem::path& path, const std::optional<std::string>&,
                                              bool, std::uint32_t) {
    return failf(ErrorKind::Unsupported,
                 "opening spreadsheet {}: only .xlsx and .xlsm workbooks can be read; save the workbook as .xlsx",
                 path.string());
}

Result<CellGrid> read_sheet_cell_grid(const std::filesystem::path& path, const std::optional<std::string>& sheet,
                                      bool head_only, std::uint32_t max_rows) {
    if (!is_openxml_workbook(path)) return read_sheet_cell_grid_generic(path, sheet, head_only, max_rows);
    const std::string shown = path.string();
    KV_TRY(XlsxPackage pkg, with_context(XlsxPackage::open(path), fmt::format("opening spreadsheet {}", shown)));
    std::vector<std::string> names;
    for (const auto& s : pkg.sheets()) names.push_back(s.name);
    KV_TRY(std::string name, resolve_sheet_name(names, sheet, path));
    const XlsxSheet& chosen = *std::find_if(pkg.sheets().begin(), pkg.sheets().end(),
                                            [&](const XlsxSheet& s) { return s.name == name; });

    std::vector<PlacedCell> placed;
    std::vector<SheetFormulaCell> formulas;
    std::optional<std::uint32_t> value_start;
    std::uint32_t min_row = std::numeric_limits<std::uint32_t>::max(), min_col = min_row, max_row = 0, max_col = 0;
    auto window_end = [&](std::uint32_t start) {
        const std::uint64_t e = static_cast<std::uint64_t>(start) + max_rows;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(e, std::numeric_limits<std::uint32_t>::max()));
    };
    auto extend = [&](std::uint32_t r, std::uint32_t c) {
        min_row = std::min(min_row, r);
        max_row = std::max(max_row, r);
        min_col = std::min(min_col, c);
        max_col = std::max(max_col, c);
    };

    // Values and formulas arrive together, so one pass does what separate value and formula passes would.
    Status scanned = pkg.scan_sheet(chosen, [&](const XlsxCell& c, bool& stop) -> Status {
        const bool has_value = kind_of(c.value) != CellKind::Empty;
        if (head_only && value_start && c.row >= window_end(*value_start)) {
            stop = true;
            return {};
        }
        if (has_value) {
            if (!value_start) value_start = c.row;
            extend(c.row, c.col);
            GridCell cell;
            cell.text = cell_value_to_csv_text(c.value);
            cell.kind = kind_of(c.value);
            cell.indent = leading_space_indent(cell.text);
            cell.source_cell = std::pair{c.row, c.col};
            placed.push_back({c.row, c.col, std::move(cell)});
        }
        if (!c.formula.empty()) formulas.push_back({c.row, c.col, std::string(c.formula)});
        if (!head_only && placed.size() + formulas.size() > MAX_IMPORT_GRID_CELLS)
            return fail(ErrorKind::ResourceExhausted, too_large(name));
        // Formula-only cells are not counted by the Part's value pass, but they still occupy memory here.
        if (head_only && placed.size() + formulas.size() > 2 * MAX_IMPORT_GRID_CELLS)
            return fail(ErrorKind::ResourceExhausted, too_large(name));
        return {};
    });
    if (!scanned)
        return std::unexpected(std::move(scanned.error()).context(fmt::format("reading sheet '{}' from {}", name, shown)));

    if (head_only) {
        const std::optional<std::uint32_t> start = value_start ? value_start
                                                   : formulas.empty() ? std::nullopt
                                                                      : std::optional(formulas.front().row);
        if (start) std::erase_if(formulas, [&](const SheetFormulaCell& f) { return f.row >= window_end(*start); });
    }
    for (const auto& f : formulas) extend(f.row, f.col);

    CellGrid grid;
    if (placed.empty() && formulas.empty()) return grid;
    const std::uint64_t height = static_cast<std::uint64_t>(max_row) - min_row + 1;
    const std::uint64_t width = static_cast<std::uint64_t>(max_col) - min_col + 1;
    if (!head_only && height * width > MAX_IMPORT_GRID_CELLS)
        return fail(ErrorKind::ResourceExhausted, too_large(name));
    grid.rows.assign(height, std::vector<GridCell>(width));
    for (auto& p : placed) grid.rows[p.row - min_row][p.col - min_col] = std::move(p.cell);
    grid.width = width;

    // A sheet whose merged-area list cannot be read still imports, just without merges.
    if (auto merges = pkg.merged_areas(chosen)) {
        for (const auto& m : *merges) {
            if (m.first_col > max_col || m.first_row > max_row || m.last_row < min_row || m.last_col < min_col) continue;
            grid.merges.push_back({m.first_row > min_row ? m.first_row - min_row : 0,
                                   m.first_col > min_col ? m.first_col - min_col : 0,
                                   std::min<std::uint64_t>(m.last_row, max_row) - min_row,
                                   std::min<std::uint64_t>(m.last_col, max_col) - min_col});
        }
    }
    attach_sheet_formulas(formulas, min_row, min_col, grid);
    return grid;
}

}  // namespace korvane::workbook_import
