// Outside SQL text checked through the engine's own parser (json_serialize_sql) before it is pasted
// into one of our statements: its shape, and the column names it writes as quoted identifiers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::platform::sql {

// Checks that `item` is exactly one item of a select list (an expression with an optional alias, or a
// star) and nothing more: no FROM, WHERE, GROUP BY, ORDER BY, set operation, CTE, or subquery anywhere
// in it (a subquery could read any file). The error is the reason alone; callers word the refusal.
// On success, what else the parser saw: a star (or COLUMNS) anywhere in it, and an alias on it.
struct SelectItemShape {
    bool has_star = false;
    bool has_alias = false;
};
Result<SelectItemShape> check_select_item(Connection& conn, std::string_view item);

// A column reference whose last name part is written as a quoted identifier.
struct QuotedColumnRef {
    // The quoted part in the text, quotes included.
    std::size_t offset = 0;
    std::size_t length = 0;
    // The name it spells.
    std::string name;
};

// The quoted column references of one statement, in text order; the engine's syntax error otherwise.
Result<std::vector<QuotedColumnRef>> quoted_column_refs(Connection& conn, std::string_view statement);

// Source columns whose names are equal up to ASCII case: the engine reads a quoted name as the first
// of them, and reaches the others only under the names it gave them ("amount_1").
struct CollidingColumn {
    std::string name;         // the exact name, as in the file
    std::string engine_name;  // the name the engine reads it under
};

// `statement` with every quoted reference to one of `columns` spelt as the engine's name for it, so that
// "QX" reads QX and not Qx. A quoted name equal to none of them exactly but to some up to case is
// refused with an error naming them.
Result<std::string> resolve_colliding_names(Connection& conn, std::string_view statement,
                                            const std::vector<CollidingColumn>& columns);

}  // namespace korvane::platform::sql
