// Lowers parsed spreadsheet formulas (per-row computed columns and single-value formulas) to one
// DuckDB SQL expression over a dataset's columns. Produces text only; never touches data.
// Depends on platform/base, platform/sql (quoting) and platform/json (number text).
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula_sql/formula_expr.hpp"
#include "platform/base/error.hpp"

namespace korvane::formula_sql {

// A dataset column as the engine knows it. Formulas name columns by their exact user-facing name (the
// map key); the engine-side name is usually positional, since the engine folds the case of identifiers.
struct FormulaColumn {
    std::string sql_name;
};

// Exact, case-sensitive column names to columns; owned by the caller.
using FormulaColumnMap = std::map<std::string, FormulaColumn, std::less<>>;

// How column references are written: qualified by a relation alias, or bare when the alias is empty.
struct ColumnRenderContext {
    std::string qualifier;
};

enum class FormulaValueType { Number, Text, Date, Boolean };

// Column types by the same names as the column map; text columns are read as numbers in arithmetic.
using FormulaColumnTypes = std::map<std::string, FormulaValueType, std::less<>>;

// The options of one lowering, passed unchanged to every nested lowering.
struct SqlLoweringOptions {
    ColumnRenderContext render;
    FormulaColumnTypes column_types;
    // Bare column references may appear (per-row formulas).
    bool columns_allowed = false;
    // Aggregate calls give a plain aggregate (the formula computes one value over the dataset).
    bool aggregates_plain = false;
    // Aggregate calls in a per-row formula give a window over all rows.
    bool aggregates_windowed = false;
};

// Every lowering returns SQL text, or an Error whose message is meant for the user as it stands.

// The SQL text that refers to `column`.
Result<std::string> render_column_sql(const FormulaColumn& column, const ColumnRenderContext& render);

Result<std::string> lower_formula_expr_to_sql(const FormulaExpr& expr, const FormulaColumnMap& columns,
                                              const SqlLoweringOptions& options);

Result<std::string> lower_formula_call_to_sql(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                              const FormulaColumnMap& columns, const SqlLoweringOptions& options);

// Argument-shape operations of the function catalogue.

// `arg` must be a column reference found in `columns`; `label` names its role ("the range").
Result<std::string> resolve_column_argument(const FormulaExpr& arg, const FormulaColumnMap& columns,
                                            const ColumnRenderContext& render, std::string_view label);

Result<std::string> single_column_argument(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                           const FormulaColumnMap& columns, const ColumnRenderContext& render);

// The condition text of a number or text literal (">1000", "North", "1.5").
Result<std::string> condition_argument(const FormulaExpr& arg);

// A predicate testing the column against a spreadsheet condition: an optional comparison operator, then
// a wildcard pattern ("*", "?"), a number, or a text.
Result<std::string> condition_predicate_sql(std::string_view column_sql, std::string_view condition);

// (range; condition) pairs from `start` on, joined with AND.
Result<std::string> condition_pairs_sql(std::span<const FormulaExpr> args, std::size_t start,
                                        const FormulaColumnMap& columns, const ColumnRenderContext& render);

// SumIf and AverageIf, with the aggregate "SUM" or "AVG".
Result<std::string> conditional_aggregate_sql(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                              const FormulaColumnMap& columns, const ColumnRenderContext& render,
                                              std::string_view aggregate);

// SumIfs, AverageIfs, MinIfs and MaxIfs, with the aggregate "SUM", "AVG", "MIN" or "MAX".
Result<std::string> multi_conditional_aggregate_sql(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                                    const FormulaColumnMap& columns,
                                                    const ColumnRenderContext& render, std::string_view aggregate);

Result<std::vector<std::string>> lower_argument_list(std::span<const FormulaExpr> args,
                                                     const FormulaColumnMap& columns,
                                                     const SqlLoweringOptions& options);

// As lower_argument_list, each result read as text.
Result<std::vector<std::string>> lower_text_argument_list(std::span<const FormulaExpr> args,
                                                          const FormulaColumnMap& columns,
                                                          const SqlLoweringOptions& options);

// A number as formulas write it in SQL and in conditions: integral values below 10^15 as integers,
// others as plain decimals without exponent.
std::string formula_number_text(double value);

}  // namespace korvane::formula_sql
