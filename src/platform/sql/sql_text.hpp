// SQL text checks and type names that several data commands share: the guard on user expressions
// pasted into our statements, and the Arrow type names we display for the engine's types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sql/duckdb_capi.hpp"

namespace korvane::platform::sql {

struct ExpressionRules {
    // Callers that put the expression on lines of its own may accept comments; a comment can then
    // hide nothing but the rest of its own line.
    bool allow_comments = false;
};

// Refuses text that could close the parentheses around it or add statements: it must be one
// parenthesis-balanced expression without ";", dollar quoting or (unless allowed) comments. The error
// message is the reason alone ("unbalanced parentheses"); callers word the refusal.
Status check_single_expression(std::string_view expr, ExpressionRules rules = {});

// The Arrow name of a type without parameters ("Int64", "Utf8"), or nothing.
std::optional<std::string_view> simple_arrow_type_name(duckdb_type type);

// Our Arrow type name for the engine's type text as DESCRIBE prints it ("BIGINT" -> "Int64",
// "DECIMAL(10,2)" -> "Decimal128(10, 2)", "VARCHAR[]" -> "List(Utf8)"); other texts come back unchanged.
std::string arrow_type_name(std::string_view engine_type);

}  // namespace korvane::platform::sql
