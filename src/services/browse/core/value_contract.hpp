// The grid engine's record types, the cell value contract and the small store routines over them.
// Pure values and functions: no files, no engine state. Depends on platform/records and platform/json.
//
// Value contract: does one scalar value fit a column type (its dtype text) exactly, and how is it
// written as an exact SQL literal. Integers and decimals are compared as decimal text, never
// through a 64-bit float; a value that does not fit is refused, never rounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace korvane::browse {

namespace json = platform::json;

// The numeric type a dtype names.
struct NumericTarget {
    enum class Kind : std::uint8_t { signed_int, unsigned_int, floating, decimal };
    Kind kind = Kind::signed_int;
    std::uint8_t bits = 0;       // integers and floats
    std::uint8_t precision = 0;  // decimals
    std::int8_t scale = 0;

    static std::optional<NumericTarget> parse(std::string_view dtype);
    // Does a canonical literal (canonical_numeric_literal) fit exactly.
    bool accepts(std::string_view canonical) const;

    friend bool operator==(const NumericTarget&, const NumericTarget&) = default;
};

// The canonical plain decimal text of a number ("+1.50" -> "1.5", "1e3" -> "1000"), or none.
std::optional<std::string> canonical_numeric_literal(std::string_view raw);

// True when the value exactly inhabits the type; null fits every type.
bool exact_set_value_compatible(const json::Value& value, std::string_view dtype);
// The same over a value's raw text (a JSON string's text, a number's exact text).
bool exact_raw_value_compatible(std::string_view raw, std::string_view dtype);

// The SQL literal of raw text for a whitelisted dtype, or none when the type is not whitelisted or
// the value does not fit exactly.
std::optional<std::string> scalar_sql_literal(std::string_view raw, std::string_view dtype);

// The element type of a list dtype (one level), else the trimmed dtype.
std::string effective_dtype(std::string_view dtype);
bool timestamp_target(std::string_view dtype);
bool timestamp_value_valid(std::string_view raw);
bool exact_date_value_valid(std::string_view raw);
bool decimal_value_fits(std::string_view canonical, std::uint8_t precision, std::int8_t scale);

}  // namespace korvane::browse
