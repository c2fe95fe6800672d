#include "formula_sql/formula_sql.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/json/json.hpp"
#include "platform/sql/quote.hpp"

namespace korvane::formula_sql {

namespace sql = platform::sql;

namespace {

// A number as the rest of a condition; infinities and NaN read as text, so no such word reaches SQL.
std::optional<double> parse_condition_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A number literal as SQL; negative values are parenthesised so that no template forms a "--" comment.
std::string number_literal_sql(double v) {
    if (std::isnan(v)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(v)) return v > 0 ? "CAST('inf' AS DOUBLE)" : "CAST('-inf' AS DOUBLE)";
    std::string text = formula_number_text(v);
    if (text.starts_with('-')) return fmt::format("({})", text);
    return text;
}

bool is_arithmetic(BinaryOp op) {
    return op == BinaryOp::Add || op == BinaryOp::Subtract || op == BinaryOp::Multiply || op == BinaryOp::Divide ||
           op == BinaryOp::Power;
}

// An arithmetic operand; a text column is read as a number, NULL where it is not one.
Result<std::string> arithmetic_operand_sql(const FormulaExpr& e, const FormulaColumnMap& columns,
                                           const SqlLoweringOptions& options) {
    KV_TRY(auto out, lower_formula_expr_to_sql(e, columns, options));
    if (const auto* ref = std::get_if<FormulaExpr::ColumnRef>(&e.node)) {
        auto t = options.column_types.find(ref->name);
        if (t != options.column_types.end() && t->second == FormulaValueType::Text)
            return fmt::format("TRY_CAST({} AS DOUBLE)", out);
    }
    return out;
}

Result<std::string> binary_sql(const FormulaExpr::Binary& b, const FormulaColumnMap& columns,
                               const SqlLoweringOptions& options) {
    std::string l, r;
    if (is_arithmetic(b.op)) {
        KV_TRY(l, arithmetic_operand_sql(*b.left, columns, options));
        KV_TRY(r, arithmetic_operand_sql(*b.right, columns, options));
    } else {
        KV_TRY(l, lower_formula_expr_to_sql(*b.left, columns, options));
        KV_TRY(r, lower_formula_expr_to_sql(*b.right, columns, options));
    }
    switch (b.op) {
        case BinaryOp::Add: return fmt::format("({} + {})", l, r);
        case BinaryOp::Subtract: return fmt::format("({} - {})", l, r);
        case BinaryOp::Multiply: return fmt::format("({} * {})", l, r);
        // A zero divisor gives NULL, as the other failing functions do, so IFERROR can replace it.
        case BinaryOp::Divide: return fmt::format("({} / NULLIF({}, 0))", l, r);
        case BinaryOp::Power: return fmt::format("power({}, {})", l, r);
        // Blanks join as empty text, as in a spreadsheet.
        case BinaryOp::Concat: return fmt::format("concat(CAST({} AS VARCHAR), CAST({} AS VARCHAR))", l, r);
        case BinaryOp::Equal: return fmt::format("({} = {})", l, r);
        case BinaryOp::NotEqual: return fmt::format("({} <> {})", l, r);
        case BinaryOp::Less: return fmt::format("({} < {})", l, r);
        case BinaryOp::LessEqual: return fmt::format("({} <= {})", l, r);
        case BinaryOp::Greater: return fmt::format("({} > {})", l, r);
        case BinaryOp::GreaterEqual: return fmt::format("({} >= {})", l, r);
    }
    return fail("unknown operator");
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string formula_number_text(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return fmt::format("{}", static_cast<std::int64_t>(value));
    return platform::json::format_f64_plain(value);
}

Result<std::string> render_column_sql(const FormulaColumn& column, const ColumnRenderContext& render) {
    KV_TRY(auto name, sql::quote_identifier(column.sql_name));
    if (render.qualifier.empty()) return name;
    KV_TRY(auto qualifier, sql::quote_identifier(render.qualifier));
    return fmt::format("{}.{}", qualifier, name);
}

Result<std::string> lower_formula_expr_to_sql(const FormulaExpr& expr, const FormulaColumnMap& columns,
                                              const SqlLoweringOptions& options) {
    return std::visit(
        [&](const auto& n) -> Result<std::string> {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, FormulaExpr::Number>) {
                return number_literal_sql(n.value);
            } else if constexpr (std::is_same_v<N, FormulaExpr::Text>) {
                return sql::quote_literal(n.value);
            } else if constexpr (std::is_same_v<N, FormulaExpr::ColumnRef>) {
                if (!options.columns_allowed)
                    return failf(
                        "column '{}' must be inside an aggregate function (e.g. СУММ, СЧЁТЕСЛИ) for a "
                        "single-value formula",
                        n.name);
                auto it = columns.find(n.name);
                if (it == columns.end()) return failf("unknown column '{}'", n.name);
                return render_column_sql(it->second, options.render);
            } else if constexpr (std::is_same_v<N, FormulaExpr::Negate>) {
                KV_TRY(auto inner, lower_formula_expr_to_sql(*n.operand, columns, options));
                return fmt::format("(-({}))", inner);
            } else if constexpr (std::is_same_v<N, FormulaExpr::Binary>) {
                return binary_sql(n, columns, options);
            } else {
                return lower_formula_call_to_sql(n.kind, n.args, columns, options);
            }
        },
        expr.node);
}

Result<std::string> resolve_column_argument(const FormulaExpr& arg, const FormulaColumnMap& columns,
                                            const ColumnRenderContext& render, std::string_view label) {
    const auto* ref = std::get_if<FormulaExpr::ColumnRef>(&arg.node);
    if (!ref) return failf("{} must be a column name", label);
    auto it = columns.find(ref->name);
    if (it == columns.end()) return failf("unknown column '{}'", ref->name);
    return render_column_sql(it->second, render);
}

Result<std::string> single_column_argument(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                           const FormulaColumnMap& columns, const ColumnRenderContext& render) {
    if (args.size() != 1) return failf("{} takes exactly one column", function_display_name(kind));
    return resolve_column_argument(args[0], columns, render, "the column");
}

Result<std::string> condition_argument(const FormulaExpr& arg) {
    if (const auto* n = std::get_if<FormulaExpr::Number>(&arg.node)) return formula_number_text(n->value);
    if (const auto* t = std::get_if<FormulaExpr::Text>(&arg.node)) return t->value;
    return failf("{} must be a condition like \">1000\" or \"North\"", "the condition");
}

Result<std::string> condition_predicate_sql(std::string_view column_sql, std::string_view condition) {
    std::string_view op = "=";
    std::string_view rest = condition;
    static constexpr std::pair<std::string_view, std::string_view> operators[] = {
        {">=", ">="}, {"<=", "<="}, {"<>", "<>"}, {"!=", "<>"}, {">", ">"}, {"<", "<"}, {"=", "="},
    };
    for (const auto& [prefix, sql_op] : operators) {
        if (condition.starts_with(prefix)) {
            op = sql_op;
            rest = condition.substr(prefix.size());
            break;
        }
    }
    bool wildcard = rest.find_first_of("*?") != std::string_view::npos;
    if (wildcard && (op == "=" || op == "<>")) {
        std::string pattern;
        for (char c : rest) {
            if (c == '*') pattern += '%';
            else if (c == '?') pattern += '_';
            else {
                if (c == '%' || c == '_' || c == '\\') pattern += '\\';
                pattern += c;
            }
        }
        KV_TRY(auto literal, sql::quote_literal(pattern));
        return fmt::format("CAST({} AS VARCHAR) {} {} ESCAPE '\\'", column_sql, op == "=" ? "ILIKE" : "NOT ILIKE",
                           literal);
    }
    if (auto number = parse_condition_number(rest))
        return fmt::format("TRY_CAST({} AS DOUBLE) {} {}", column_sql, op, formula_number_text(*number));
    KV_TRY(auto literal, sql::quote_literal(rest));
    return fmt::format("CAST({} AS VARCHAR) {} {}", column_sql, op, literal);
}

Result<std::string> condition_pairs_sql(std::span<const FormulaExpr> args, std::size_t start,
                                        const FormulaColumnMap& columns, const ColumnRenderContext& render) {
    if (start >= args.size() || (args.size() - start) % 2 != 0)
        return fail("conditions must come in (column; condition) pairs");
    std::vector<std::string> predicates;
    for (std::size_t i = start; i < args.size(); i += 2) {
        KV_TRY(auto column, resolve_column_argument(args[i], columns, render, "the range"));
        KV_TRY(auto condition, condition_argument(args[i + 1]));
        KV_TRY(auto predicate, condition_predicate_sql(column, condition));
        predicates.push_back(std::move(predicate));
    }
    return join(predicates, " AND ");
}

Result<std::string> conditional_aggregate_sql(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                              const FormulaColumnMap& columns, const ColumnRenderContext& render,
                                              std::string_view aggregate) {
    if (args.size() < 2 || args.size() > 3)
        return failf("{} takes (range; condition; [average_range])", function_display_name(kind));
    KV_TRY(auto range, resolve_column_argument(args[0], columns, render, "the range"));
    KV_TRY(auto condition, condition_argument(args[1]));
    std::string value = range;
    if (args.size() == 3) {
        KV_TRY(value, resolve_column_argument(args[2], columns, render, "the sum range"));
    }
    KV_TRY(auto predicate, condition_predicate_sql(range, condition));
    return fmt::format("{}(CASE WHEN {} THEN TRY_CAST({} AS DOUBLE) END)", aggregate, predicate, value);
}

Result<std::string> multi_conditional_aggregate_sql(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                                    const FormulaColumnMap& columns,
                                                    const ColumnRenderContext& render, std::string_view aggregate) {
    if (args.size() <= 2)
        return failf("{} takes (value_range; range1; condition1; …)", function_display_name(kind));
    KV_TRY(auto value, resolve_column_argument(args[0], columns, render, "the sum range"));
    KV_TRY(auto predicate, condition_pairs_sql(args, 1, columns, render));
    return fmt::format("{}(CASE WHEN {} THEN TRY_CAST({} AS DOUBLE) END)", aggregate, predicate, value);
}

Result<std::vector<std::string>> lower_argument_list(std::span<const FormulaExpr> args,
                                                     const FormulaColumnMap& columns,
                                                     const SqlLoweringOptions& options) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& arg : args) {
        KV_TRY(auto sql_text, lower_formula_expr_to_sql(arg, columns, options));
        out.push_back(std::move(sql_text));
    }
    return out;
}

Result<std::vector<std::string>> lower_text_argument_list(std::span<const FormulaExpr> args,
                                                          const FormulaColumnMap& columns,
                                                          const SqlLoweringOptions& options) {
    KV_TRY(auto lowered, lower_argument_list(args, columns, options));
    for (auto& s : lowered) s = fmt::format("CAST({} AS VARCHAR)", s);
    return lowered;
}

}  // namespace korvane::formula_sql
