// Number format codes of workbook cells: the record kept per code, the supported display subset
// (General, fixed decimals, grouping, percent, literal texts, up to three sections) and its renderer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::workbook_import {

// One section (positive, negative or zero) of a supported code.
struct NumberFormatSection {
    std::string prefix;
    std::string suffix;
    std::uint8_t decimals = 0;  // 0..15
    bool thousands = false;
    bool percent = false;
    bool literal_only = false;  // no digit pattern: shows prefix + suffix only

    bool operator==(const NumberFormatSection&) const = default;
};

// A workbook code with its display form. `code` is "" for General, "xlsx:" + source when the code is
// in the supported subset, and absent otherwise.
struct NumberFormat {
    std::string source;
    std::optional<std::string> code;
    std::optional<std::string> reason;

    static NumberFormat from_code(std::string code);

    // The compact JSON text; it is the identity of a format in a catalogue.
    std::string to_json() const;
    static Result<NumberFormat> from_json(std::string_view text);

    bool operator==(const NumberFormat&) const = default;
};
KORVANE_RECORD(NumberFormat, "NumberFormat", skip_unknown,
               KV_FIELD(NumberFormat, source),
               KV_FIELD(NumberFormat, code),
               KV_FIELD(NumberFormat, reason, skip_if_absent))

inline constexpr std::string_view kSupportedCodePrefix = "xlsx:";

// The sections of `code` (no prefix), or nothing when the code is outside the supported subset.
std::optional<std::vector<NumberFormatSection>> parse_number_format_sections(std::string_view code);

// The display text of the decimal `value` under `code` ("xlsx:..."), computed on the decimal digits
// (no binary rounding), half up. Nothing when the code or the value is not accepted.
std::optional<std::string> render_number_format(std::string_view value, std::string_view code);

}  // namespace korvane::workbook_import
