// A streamed xlsx/xlsm package: sheet list, shared strings, date styles and the 1904 flag, and a cell-by-cell
// scan of one worksheet. Every table is capped so a hostile file cannot exhaust memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "workbook_import/cell_grid.hpp"
#include "workbook_import/workbook_file.hpp"
#include "workbook_import/zip_archive.hpp"

namespace korvane::workbook_import {

inline constexpr std::uint32_t MAX_SHEET_COLUMN = 16'383;   // XFD, 0-based
inline constexpr std::uint32_t MAX_SHEET_ROW = 1'048'575;   // 0-based
inline constexpr std::size_t MAX_WORKBOOK_TABLE_ENTRIES = 100'000;
inline constexpr std::size_t MAX_SHARED_STRINGS = 16'000'000;
inline constexpr std::size_t MAX_CELL_TEXT_BYTES = 1U << 20;

struct XlsxSheet {
    std::string name;
    std::string part;  // archive entry, empty when the relationship is missing
};

// One cell in document order; the value is empty for formula-only cells.
struct XlsxCell {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    SpreadsheetValue value;
    std::string_view formula;
};

// "B12" -> (11, 1); nullopt when the text is not a cell reference inside the sheet.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref);
std::string excel_column_letters(std::uint32_t col);

class XlsxPackage {
public:
    static Result<XlsxPackage> open(const std::filesystem::path& path);

    const std::vector<XlsxSheet>& sheets() const { return sheets_; }
    bool date1904() const { return date1904_; }
    std::size_t shared_string_count() const { return shared_strings_.size(); }

    // Feeds cells to the sink until the sheet ends or the sink sets stop. Cell faults name the cell.
    Status scan_sheet(const XlsxSheet& sheet, const std::function<Status(const XlsxCell&, bool& stop)>& sink) const;
    // Merged areas as 0-based inclusive (first row, first col, last row, last col).
    Result<std::vector<MergedRange>> merged_areas(const XlsxSheet& sheet) const;

private:
    ZipArchive archive_;
    std::vector<XlsxSheet> sheets_;
    std::vector<std::string> shared_strings_;
    // Per cell style: 0 plain, 1 date, 2 duration.
    std::vector<std::uint8_t> style_date_kind_;
    bool date1904_ = false;

    friend class SheetScanner;
};

}  // namespace korvane::workbook_import
