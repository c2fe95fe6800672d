#include "workbook_import/workbook_file.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace korvane::workbook_import {
namespace {

TEST(CellValueText, RendersEachKind) {
    struct Case {
        SpreadsheetValue value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::monostate{}, ""},
        {std::int64_t{-42}, "-42"},
        {3.0, "3"},
        {-42.0, "-42"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.5e-7, "0.00000015"},
        {-1.5e-7, "-0.00000015"},
        {123.456, "123.456"},
        {1.25e20, "125000000000000000000"},
        {1e16, "1" + std::string(16, '0')},
        {1e300, "1" + std::string(300, '0')},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
        {std::string("  text"), "  text"},
        {true, "true"},
        {false, "false"},
        {IsoDateTimeText{"2024-03-01T10:00:00"}, "2024-03-01T10:00:00"},
        {IsoDurationText{"PT5M"}, "PT5M"},
        {CellErrorCode::Div0, "#DIV/0!"},
        {CellErrorCode::GettingData, "#DATA!"},
        {CellDateTime{0.5, true, false}, "PT43200S"},
        {CellDateTime{1.5, true, false}, "PT129600S"},
        // 2024-03-01 is serial 45352 in the 1900 system.
        {CellDateTime{45352, false, false}, "2024-03-01"},
        {CellDateTime{45352 + 1.0 / 86400, false, false}, "2024-03-01T00:00:01"},
        {CellDateTime{45352 + (13 * 3600 + 45 * 60 + 0.5) / 86400.0, false, false}, "2024-03-01T13:45:00.500"},
        {CellDateTime{1, false, false}, "1900-01-01"},
        {CellDateTime{59, false, false}, "1900-02-28"},
        {CellDateTime{60, false, false}, ""},
        {CellDateTime{61, false, false}, "1900-03-01"},
        {CellDateTime{-1, false, false}, ""},
        {CellDateTime{0, false, true}, "1904-01-01"},
        {CellDateTime{43890, false, true}, "2024-03-01"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_value_to_csv_text(c.value), c.text) << c.text;
}

TEST(OpenXmlWorkbook, ByExtension) {
    for (const char* yes : {"a.xlsx", "b.XLSX", "c.Xlsx", "d.xlsm", "dir/e.tar.xlsx", "/abs/x.y.XLSM"})
        EXPECT_TRUE(is_openxml_workbook(yes)) << yes;
    for (const char* no : {"a.xls", "a.xlsb", "a.ods", "a.csv", ".xlsx", "xlsx", "a.", "..", "dir/", "a.xlsx.bak"})
        EXPECT_FALSE(is_openxml_workbook(no)) << no;
}

}  // namespace
}  // namespace korvane::workbook_import
