#include <string>
#include <vector>

#include "formula_sql/formula_sql.hpp"

namespace korvane::formula_sql {

namespace {

using K = FormulaFunctionKind;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

struct Arity {
    std::size_t min;
    std::size_t max;  // SIZE_MAX: no upper bound
    std::string_view message;
};

constexpr std::size_t any = static_cast<std::size_t>(-1);

// Accepted argument counts of the row-level kinds, with the message for any other count.
Arity row_arity(K kind) {
    switch (kind) {
        case K::If: return {2, 3, "IF / ЕСЛИ takes (condition; then; [else])"};
        case K::And:
        case K::Or: return {1, any, "AND/OR need at least one condition"};
        case K::Not: return {1, 1, "NOT / НЕ takes one condition"};
        case K::Round: return {1, 2, "ROUND / ОКРУГЛ takes (number; [digits])"};
        case K::Abs: return {1, 1, "ABS takes one number"};
        case K::Day: return {1, 1, "DAY / ДЕНЬ takes one date"};
        case K::Month: return {1, 1, "MONTH / МЕСЯЦ takes one date"};
        case K::Year: return {1, 1, "YEAR / ГОД takes one date"};
        case K::Date: return {3, 3, "DATE / ДАТА takes (year; month; day)"};
        case K::Len: return {1, 1, "LEN / ДЛСТР takes one value"};
        case K::Left: return {1, 2, "LEFT / ЛЕВСИМВ takes (text; [num_chars])"};
        case K::Right: return {1, 2, "RIGHT / ПРАВСИМВ takes (text; [num_chars])"};
        case K::Mid: return {3, 3, "MID / ПСТР takes (text; start; num_chars)"};
        case K::Lower: return {1, 1, "LOWER / СТРОЧН takes one value"};
        case K::Upper: return {1, 1, "UPPER / ПРОПИСН takes one value"};
        case K::Trim: return {1, 1, "TRIM / СЖПРОБЕЛЫ takes one value"};
        case K::Concat: return {1, any, "CONCAT / СЦЕП needs at least one value"};
        case K::Int: return {1, 1, "INT / ЦЕЛОЕ takes one number"};
        case K::Trunc: return {1, 2, "TRUNC / ОТБР takes (number; [digits])"};
        case K::Floor: return {1, 2, "FLOOR / ОКРВНИЗ takes (number; [significance])"};
        case K::Ceiling: return {1, 2, "CEILING / ОКРВВЕРХ takes (number; [significance])"};
        case K::Mod: return {2, 2, "MOD / ОСТАТ takes (number; divisor)"};
        case K::Power: return {2, 2, "POWER / СТЕПЕНЬ takes (number; power)"};
        case K::Sqrt: return {1, 1, "SQRT / КОРЕНЬ takes one number"};
        case K::RoundUp: return {1, 2, "ROUNDUP / ОКРУГЛВВЕРХ takes (number; [digits])"};
        case K::RoundDown: return {1, 2, "ROUNDDOWN / ОКРУГЛВНИЗ takes (number; [digits])"};
        case K::IfError: return {2, 2, "IFERROR / ЕСЛИОШИБКА takes (value; value_if_error)"};
        case K::IsBlank: return {1, 1, "ISBLANK / ЕПУСТО takes one value"};
        case K::IsNumber: return {1, 1, "ISNUMBER / ЕЧИСЛО takes one value"};
        case K::IsText: return {1, 1, "ISTEXT / ЕТЕКСТ takes one value"};
        default: return {0, any, ""};
    }
}

Result<std::string> row_call_sql(K kind, std::span<const FormulaExpr> args, const FormulaColumnMap& columns,
                                 const SqlLoweringOptions& options) {
    auto arity = row_arity(kind);
    if (args.size() < arity.min || args.size() > arity.max) return fail(std::string(arity.message));

    if (kind == K::Concat) {
        KV_TRY(auto parts, lower_text_argument_list(args, columns, options));
        return fmt::format("concat({})", join(parts, ", "));
    }
    KV_TRY(auto a, lower_argument_list(args, columns, options));
    const std::size_t n = a.size();

    switch (kind) {
        case K::If:
            if (n == 2) return fmt::format("CASE WHEN {} THEN {} END", a[0], a[1]);
            return fmt::format("CASE WHEN {} THEN {} ELSE {} END", a[0], a[1], a[2]);
        case K::And: return fmt::format("({})", join(a, " AND "));
        case K::Or: return fmt::format("({})", join(a, " OR "));
        case K::Not: return fmt::format("(NOT ({}))", a[0]);
        case K::Round:
            if (n == 1) return fmt::format("ROUND(TRY_CAST({} AS DOUBLE))", a[0]);
            return fmt::format("ROUND(TRY_CAST({} AS DOUBLE), {})", a[0], a[1]);
        case K::Abs: return fmt::format("ABS(TRY_CAST({} AS DOUBLE))", a[0]);
        case K::Day:
        case K::Month:
        case K::Year: {
            std::string_view part = kind == K::Day ? "day" : kind == K::Month ? "month" : "year";
            return fmt::format("CAST(date_part('{}', TRY_CAST({} AS DATE)) AS BIGINT)", part, a[0]);
        }
        case K::Date:
            return fmt::format("make_date(CAST({} AS INT), CAST({} AS INT), CAST({} AS INT))", a[0], a[1], a[2]);
        case K::Len: return fmt::format("character_length(CAST({} AS VARCHAR))", a[0]);
        case K::Left:
        case K::Right: {
            std::string count = n == 1 ? std::string("1") : fmt::format("CAST({} AS INT)", a[1]);
            return fmt::format("{}(CAST({} AS VARCHAR), {})", kind == K::Left ? "left" : "right", a[0], count);
        }
        case K::Mid:
            return fmt::format("substr(CAST({} AS VARCHAR), CAST({} AS INT), CAST({} AS INT))", a[0], a[1], a[2]);
        case K::Lower:
        case K::Upper: return fmt::format("{}(CAST({} AS VARCHAR))", kind == K::Lower ? "lower" : "upper", a[0]);
        // Runs of spaces become one, then the outer spaces go; other white space stays, as in a spreadsheet.
        case K::Trim: return fmt::format("trim(regexp_replace(CAST({} AS VARCHAR), ' +', ' ', 'g'), ' ')", a[0]);
        case K::Int: return fmt::format("floor(TRY_CAST({} AS DOUBLE))", a[0]);
        case K::Trunc:
            if (n == 1) return fmt::format("trunc(TRY_CAST({} AS DOUBLE))", a[0]);
            return fmt::format("trunc(TRY_CAST({} AS DOUBLE), CAST({} AS INT))", a[0], a[1]);
        case K::Floor:
        case K::Ceiling: {
            std::string_view fn = kind == K::Floor ? "floor" : "ceil";
            if (n == 1) return fmt::format("{}(TRY_CAST({} AS DOUBLE))", fn, a[0]);
            return fmt::format("({}(TRY_CAST({} AS DOUBLE) / TRY_CAST({} AS DOUBLE)) * TRY_CAST({} AS DOUBLE))", fn,
                               a[0], a[1], a[1]);
        }
        case K::Mod:
            return fmt::format(
                "(TRY_CAST({} AS DOUBLE) - TRY_CAST({} AS DOUBLE) * floor(TRY_CAST({} AS DOUBLE) / TRY_CAST({} AS "
                "DOUBLE)))",
                a[0], a[1], a[0], a[1]);
        case K::Power: return fmt::format("power(TRY_CAST({} AS DOUBLE), TRY_CAST({} AS DOUBLE))", a[0], a[1]);
        case K::Sqrt: return fmt::format("sqrt(TRY_CAST({} AS DOUBLE))", a[0]);
        case K::RoundUp:
        case K::RoundDown: {
            std::string x = fmt::format("TRY_CAST({} AS DOUBLE)", a[0]);
            std::string digits = n == 1 ? std::string("0") : a[1];
            std::string factor = fmt::format("power(10, CAST({} AS INT))", digits);
            // The engine's sign function is sign(); it has no signum().
            return fmt::format("(sign({}) * {}(abs({}) * {}) / {})", x, kind == K::RoundUp ? "ceil" : "floor", x,
                               factor, factor);
        }
        case K::IfError: return fmt::format("COALESCE({}, {})", a[0], a[1]);
        case K::IsBlank: return fmt::format("(NULLIF(CAST({} AS VARCHAR), '') IS NULL)", a[0]);
        case K::IsNumber:
            return fmt::format("(TRY_CAST(NULLIF(CAST({} AS VARCHAR), '') AS DOUBLE) IS NOT NULL)", a[0]);
        case K::IsText:
            return fmt::format(
                "(NULLIF(CAST({} AS VARCHAR), '') IS NOT NULL AND TRY_CAST(NULLIF(CAST({} AS VARCHAR), '') AS "
                "DOUBLE) IS NULL)",
                a[0], a[0]);
        default: return failf("{} is not a row-level function", kind_text(kind));
    }
}

Result<std::string> aggregate_call_sql(K kind, std::span<const FormulaExpr> args, const FormulaColumnMap& columns,
                                       const ColumnRenderContext& render) {
    switch (kind) {
        case K::Count:
        case K::Sum:
        case K::Average:
        case K::Min:
        case K::Max:
        case K::CountA:
        case K::CountBlank: {
            KV_TRY(auto c, single_column_argument(kind, args, columns, render));
            switch (kind) {
                case K::Count: return fmt::format("COUNT({})", c);
                case K::Sum: return fmt::format("SUM(TRY_CAST({} AS DOUBLE))", c);
                case K::Average: return fmt::format("AVG(TRY_CAST({} AS DOUBLE))", c);
                case K::Min: return fmt::format("MIN(TRY_CAST({} AS DOUBLE))", c);
                case K::Max: return fmt::format("MAX(TRY_CAST({} AS DOUBLE))", c);
                case K::CountA: return fmt::format("COUNT(NULLIF(CAST({} AS VARCHAR), ''))", c);
                default: return fmt::format("COUNT(CASE WHEN NULLIF(CAST({} AS VARCHAR), '') IS NULL THEN 1 END)", c);
            }
        }
        case K::CountIf: {
            if (args.size() != 2) return fail("COUNTIF / СЧЁТЕСЛИ takes (column; condition)");
            KV_TRY(auto c, resolve_column_argument(args[0], columns, render, "the range"));
            KV_TRY(auto condition, condition_argument(args[1]));
            KV_TRY(auto p, condition_predicate_sql(c, condition));
            return fmt::format("COUNT(CASE WHEN {} THEN 1 END)", p);
        }
        case K::CountIfs: {
            KV_TRY(auto p, condition_pairs_sql(args, 0, columns, render));
            return fmt::format("COUNT(CASE WHEN {} THEN 1 END)", p);
        }
        case K::SumIf: return conditional_aggregate_sql(kind, args, columns, render, "SUM");
        case K::AverageIf: return conditional_aggregate_sql(kind, args, columns, render, "AVG");
        case K::SumIfs: return multi_conditional_aggregate_sql(kind, args, columns, render, "SUM");
        case K::AverageIfs: return multi_conditional_aggregate_sql(kind, args, columns, render, "AVG");
        case K::MinIfs: return multi_conditional_aggregate_sql(kind, args, columns, render, "MIN");
        case K::MaxIfs: return multi_conditional_aggregate_sql(kind, args, columns, render, "MAX");
        default: return failf("{} is not an aggregate function", kind_text(kind));
    }
}

}  // namespace

Result<std::string> lower_formula_call_to_sql(FormulaFunctionKind kind, std::span<const FormulaExpr> args,
                                              const FormulaColumnMap& columns, const SqlLoweringOptions& options) {
    if (!is_aggregate_kind(kind)) return row_call_sql(kind, args, columns, options);
    if (!options.aggregates_plain && !options.aggregates_windowed)
        return failf("aggregate function {} can't be used in a per-row computed column", kind_text(kind));
    KV_TRY(auto sql_text, aggregate_call_sql(kind, args, columns, options.render));
    if (options.aggregates_plain) return sql_text;
    return fmt::format("({} OVER ())", sql_text);
}

}  // namespace korvane::formula_sql
