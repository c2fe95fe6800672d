#include "formula_sql/formula_expr.hpp"

#include <array>

namespace korvane::formula_sql {

namespace {

constexpr std::array<std::string_view, formula_function_kind_count> kind_texts = {
    "Count", "CountIf", "CountIfs", "Sum", "SumIf", "SumIfs", "Average", "AverageIf", "AverageIfs",
    "Min", "Max", "If", "And", "Or", "Not", "Round", "Abs", "Day", "Month", "Year", "Date", "Len",
    "Left", "Right", "Mid", "Lower", "Upper", "Trim", "Concat", "Int", "Trunc", "Floor", "Ceiling",
    "Mod", "Power", "Sqrt", "RoundUp", "RoundDown", "IfError", "IsBlank", "IsNumber", "IsText",
    "MinIfs", "MaxIfs", "CountA", "CountBlank",
};

}  // namespace

std::string_view kind_text(FormulaFunctionKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kind_texts.size() ? kind_texts[i] : std::string_view("Unknown");
}

std::string_view function_display_name(FormulaFunctionKind kind) {
    using K = FormulaFunctionKind;
    switch (kind) {
        case K::Count: return "COUNT / СЧЁТ";
        case K::Sum: return "SUM / СУММ";
        case K::SumIf: return "SUMIF / СУММЕСЛИ";
        case K::SumIfs: return "SUMIFS / СУММЕСЛИМН";
        case K::Average: return "AVERAGE / СРЗНАЧ";
        case K::AverageIf: return "AVERAGEIF / СРЗНАЧЕСЛИ";
        case K::AverageIfs: return "AVERAGEIFS / СРЗНАЧЕСЛИМН";
        case K::Min: return "MIN / МИН";
        case K::Max: return "MAX / МАКС";
        case K::MinIfs: return "MINIFS / МИНЕСЛИМН";
        case K::MaxIfs: return "MAXIFS / МАКСЕСЛИМН";
        case K::CountA: return "COUNTA / СЧЁТЗ";
        case K::CountBlank: return "COUNTBLANK / СЧИТАТЬПУСТОТЫ";
        default: return "this function";
    }
}

bool is_aggregate_kind(FormulaFunctionKind kind) {
    auto v = static_cast<int>(kind);
    return !(v >= static_cast<int>(FormulaFunctionKind::If) && v <= static_cast<int>(FormulaFunctionKind::IsText));
}

FormulaExpr number_expr(double value) { return FormulaExpr{FormulaExpr::Number{value}}; }
FormulaExpr text_expr(std::string value) { return FormulaExpr{FormulaExpr::Text{std::move(value)}}; }
FormulaExpr column_expr(std::string name) { return FormulaExpr{FormulaExpr::ColumnRef{std::move(name)}}; }

FormulaExpr negate_expr(FormulaExpr operand) {
    return FormulaExpr{FormulaExpr::Negate{std::make_shared<const FormulaExpr>(std::move(operand))}};
}

FormulaExpr binary_expr(BinaryOp op, FormulaExpr left, FormulaExpr right) {
    return FormulaExpr{FormulaExpr::Binary{op, std::make_shared<const FormulaExpr>(std::move(left)),
                                           std::make_shared<const FormulaExpr>(std::move(right))}};
}

FormulaExpr call_expr(FormulaFunctionKind kind, std::vector<FormulaExpr> args) {
    return FormulaExpr{FormulaExpr::Call{kind, std::move(args)}};
}

}  // namespace korvane::formula_sql
