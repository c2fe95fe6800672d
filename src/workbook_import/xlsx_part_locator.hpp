// Finds the archive entry that holds a named worksheet, from the workbook part and its relationships.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::workbook_import {

Result<std::string> resolve_worksheet_part(const std::filesystem::path& workbook_path, std::string_view sheet_name);

// "/xl/a.xml" and "a.xml" both name the entry "xl/a.xml"; nothing else is normalised.
std::string worksheet_target_to_entry(std::string_view target);

}  // namespace korvane::workbook_import
