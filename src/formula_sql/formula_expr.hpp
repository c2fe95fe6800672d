// Parsed formula expressions as the SQL lowering sees them: literals, column references, operators and
// calls of the spreadsheet functions that lower to SQL. The formula parser builds these trees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::formula_sql {

// A spreadsheet function that lowers to SQL. The values are stable: they are stored as one byte.
enum class FormulaFunctionKind : std::uint8_t {
    Count, CountIf, CountIfs, Sum, SumIf, SumIfs, Average, AverageIf, AverageIfs, Min, Max,
    If, And, Or, Not, Round, Abs, Day, Month, Year, Date, Len, Left, Right, Mid, Lower, Upper, Trim,
    Concat, Int, Trunc, Floor, Ceiling, Mod, Power, Sqrt, RoundUp, RoundDown, IfError, IsBlank,
    IsNumber, IsText, MinIfs, MaxIfs, CountA, CountBlank,
};

inline constexpr int formula_function_kind_count = 46;

// The kind's name as written in code ("Sum"); used in messages.
std::string_view kind_text(FormulaFunctionKind kind);

// The catalogue's display name ("SUM / СУММ") of the aggregate kinds that messages name; any other
// kind is "this function".
std::string_view function_display_name(FormulaFunctionKind kind);

// Aggregates compute over all rows; every other kind computes per row.
bool is_aggregate_kind(FormulaFunctionKind kind);

enum class BinaryOp : std::uint8_t {
    Add, Subtract, Multiply, Divide, Power, Concat,
    Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual,
};

// One node of a parsed formula. Nodes are immutable and share their children, so copies are cheap.
struct FormulaExpr {
    struct Number { double value; };
    struct Text { std::string value; };
    struct ColumnRef { std::string name; };
    struct Negate { std::shared_ptr<const FormulaExpr> operand; };
    struct Binary {
        BinaryOp op;
        std::shared_ptr<const FormulaExpr> left;
        std::shared_ptr<const FormulaExpr> right;
    };
    struct Call {
        FormulaFunctionKind kind;
        std::vector<FormulaExpr> args;
    };

    std::variant<Number, Text, ColumnRef, Negate, Binary, Call> node;
};

FormulaExpr number_expr(double value);
FormulaExpr text_expr(std::string value);
FormulaExpr column_expr(std::string name);
FormulaExpr negate_expr(FormulaExpr operand);
FormulaExpr binary_expr(BinaryOp op, FormulaExpr left, FormulaExpr right);
FormulaExpr call_expr(FormulaFunctionKind kind, std::vector<FormulaExpr> args);

}  // namespace korvane::formula_sql
