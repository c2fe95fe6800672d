// How a spreadsheet value reads as text in a grid or CSV, and which files the streaming readers open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::workbook_import {

enum class CellErrorCode : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

struct CellDateTime {
    double serial = 0;
    bool is_duration = false;
    bool date1904 = false;
};
struct IsoDateTimeText { std::string text; };
struct IsoDurationText { std::string text; };
struct SharedTextIndex { std::uint32_t index = 0; };

// The empty value is std::monostate.
using SpreadsheetValue = std::variant<std::monostate, std::int64_t, double, std::string, bool, CellDateTime,
                                      IsoDateTimeText, IsoDurationText, CellErrorCode>;

std::string_view cell_error_text(CellErrorCode code);
std::optional<CellErrorCode> parse_cell_error(std::string_view text);

std::string cell_value_to_csv_text(const SpreadsheetValue& value);

// Whole numbers below 1e16 without a point; otherwise the shortest round-trip digits, never an exponent.
std::string float_to_plain_text(double v);

bool is_openxml_workbook(const std::filesystem::path& path);

}  // namespace korvane::workbook_import
