// Reading one worksheet of a workbook into a cell grid, under the import cell budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "workbook_import/cell_grid.hpp"

namespace korvane::workbook_import {

struct SheetFormulaCell {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    std::string text;
};

// With head_only the read covers max_rows rows from the first row that holds a cell.
Result<CellGrid> read_sheet_cell_grid(const std::filesystem::path& path, const std::optional<std::string>& sheet,
                                      bool head_only, std::uint32_t max_rows);
Result<CellGrid> read_sheet_cell_grid_generic(const std::filesystem::path& path,
                                              const std::optional<std::string>& sheet, bool head_only,
                                              std::uint32_t max_rows);

// The requested sheet by name, ASCII letters compared without case; its name as the workbook writes it.
Result<std::string> resolve_sheet_name(const std::vector<std::string>& names,
                                       const std::optional<std::string>& requested,
                                       const std::filesystem::path& path);

// Sets the formula and source cell of every grid cell that a formula cell (in document order) lands on.
void attach_sheet_formulas(const std::vector<SheetFormulaCell>& formulas, std::uint32_t first_row,
                           std::uint32_t first_col, CellGrid& grid);

}  // namespace korvane::workbook_import
