#include "formula_sql/formula_sql.hpp"

#include <gtest/gtest.h>

namespace korvane::formula_sql {
namespace {

using K = FormulaFunctionKind;

FormulaExpr col(std::string name) { return column_expr(std::move(name)); }
FormulaExpr num(double v) { return number_expr(v); }
FormulaExpr txt(std::string v) { return text_expr(std::move(v)); }
FormulaExpr call(K kind, std::vector<FormulaExpr> args = {}) { return call_expr(kind, std::move(args)); }

const FormulaColumnMap columns = {
    {"Amount", {"c0"}}, {"Region", {"c1"}}, {"Date", {"c2"}}, {"amount", {"c3"}},
};

SqlLoweringOptions per_row() { return {.columns_allowed = true}; }
SqlLoweringOptions windowed() { return {.columns_allowed = true, .aggregates_windowed = true}; }
SqlLoweringOptions single_value() { return {.aggregates_plain = true}; }

std::string lower(const FormulaExpr& e, const SqlLoweringOptions& options) {
    auto r = lower_formula_expr_to_sql(e, columns, options);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
}

std::string error_of(const FormulaExpr& e, const SqlLoweringOptions& options) {
    auto r = lower_formula_expr_to_sql(e, columns, options);
    EXPECT_FALSE(r) << *r;
    return r ? std::string() : r.error().message();
}

TEST(FormulaKinds, OrderTextsAndClasses) {
    EXPECT_EQ(static_cast<int>(K::CountBlank), 45);
    EXPECT_EQ(static_cast<int>(K::If), 11);
    EXPECT_EQ(kind_text(K::Count), "Count");
    EXPECT_EQ(kind_text(K::IsText), "IsText");
    EXPECT_EQ(kind_text(K::CountBlank), "CountBlank");
    int aggregates = 0;
    for (int i = 0; i < formula_function_kind_count; ++i) aggregates += is_aggregate_kind(static_cast<K>(i));
    EXPECT_EQ(aggregates, 15);
    EXPECT_TRUE(is_aggregate_kind(K::Max));
    EXPECT_FALSE(is_aggregate_kind(K::If));
    EXPECT_FALSE(is_aggregate_kind(K::IsText));
    EXPECT_TRUE(is_aggregate_kind(K::MinIfs));
    EXPECT_EQ(function_display_name(K::CountBlank), "COUNTBLANK / СЧИТАТЬПУСТОТЫ");
    EXPECT_EQ(function_display_name(K::CountIf), "this function");
}

TEST(FormulaSql, AggregateTemplates) {
    struct Case {
        FormulaExpr expr;
        std::string sql;
    };
    const std::string amount = "TRY_CAST(\"c0\" AS DOUBLE)";
    std::vector<Case> cases = {
        {call(K::Count, {col("Amount")}), "COUNT(\"c0\")"},
        {call(K::Sum, {col("Amount")}), "SUM(" + amount + ")"},
        {call(K::Average, {col("Amount")}), "AVG(" + amount + ")"},
        {call(K::Min, {col("Amount")}), "MIN(" + amount + ")"},
        {call(K::Max, {col("amount")}), "MAX(TRY_CAST(\"c3\" AS DOUBLE))"},
        {call(K::CountA, {col("Region")}), "COUNT(NULLIF(CAST(\"c1\" AS VARCHAR), ''))"},
        {call(K::CountBlank, {col("Region")}),
         "COUNT(CASE WHEN NULLIF(CAST(\"c1\" AS VARCHAR), '') IS NULL THEN 1 END)"},
        {call(K::CountIf, {col("Region"), txt("North")}), "COUNT(CASE WHEN CAST(\"c1\" AS VARCHAR) = 'North' THEN 1 END)"},
        {call(K::CountIfs, {col("Region"), txt("No*"), col("Amount"), num(100)}),
         "COUNT(CASE WHEN CAST(\"c1\" AS VARCHAR) ILIKE 'No%' ESCAPE '\\' AND " + amount + " = 100 THEN 1 END)"},
        {call(K::SumIf, {col("Amount"), txt(">10")}), "SUM(CASE WHEN " + amount + " > 10 THEN " + amount + " END)"},
        {call(K::SumIf, {col("Region"), txt("North"), col("Amount")}),
         "SUM(CASE WHEN CAST(\"c1\" AS VARCHAR) = 'North' THEN " + amount + " END)"},
        {call(K::AverageIf, {col("Amount"), txt("<=2.5")}),
         "AVG(CASE WHEN " + amount + " <= 2.5 THEN " + amount + " END)"},
        {call(K::SumIfs, {col("Amount"), col("Region"), txt("North")}),
         "SUM(CASE WHEN CAST(\"c1\" AS VARCHAR) = 'North' THEN " + amount + " END)"},
        {call(K::AverageIfs, {col("Amount"), col("Region"), txt("<>x"), col("Amount"), txt(">0")}),
         "AVG(CASE WHEN CAST(\"c1\" AS VARCHAR) <> 'x' AND " + amount + " > 0 THEN " + amount + " END)"},
        {call(K::MinIfs, {col("Amount"), col("Region"), txt("N?")}),
         "MIN(CASE WHEN CAST(\"c1\" AS VARCHAR) ILIKE 'N_' ESCAPE '\\' THEN " + amount + " END)"},
        {call(K::MaxIfs, {col("Amount"), col("Region"), txt("N")}),
         "MAX(CASE WHEN CAST(\"c1\" AS VARCHAR) = 'N' THEN " + amount + " END)"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower(c.expr, single_value()), c.sql);
}

TEST(FormulaSql, AggregatesArePlainOrWindowed) {
    auto sum = call(K::Sum, {col("Amount")});
    EXPECT_EQ(lower(sum, single_value()), "SUM(TRY_CAST(\"c0\" AS DOUBLE))");
    EXPECT_EQ(lower(sum, windowed()), "(SUM(TRY_CAST(\"c0\" AS DOUBLE)) OVER ())");
    auto both = windowed();
    both.aggregates_plain = true;
    EXPECT_EQ(lower(sum, both), "SUM(TRY_CAST(\"c0\" AS DOUBLE))");
    // A nested aggregate obeys the same flags.
    auto ratio = binary_expr(BinaryOp::Divide, col("Amount"), sum);
    EXPECT_EQ(lower(ratio, windowed()), "(\"c0\" / NULLIF((SUM(TRY_CAST(\"c0\" AS DOUBLE)) OVER ()), 0))");
    EXPECT_EQ(error_of(ratio, per_row()), "aggregate function Sum can't be used in a per-row computed column");
}

TEST(FormulaSql, RowLevelTemplates) {
    struct Case {
        FormulaExpr expr;
        std::string sql;
    };
    const std::string a = "\"c0\"";
    std::vector<Case> cases = {
        {call(K::If, {binary_expr(BinaryOp::Greater, col("Amount"), num(1)), txt("y")}),
         "CASE WHEN (\"c0\" > 1) THEN 'y' END"},
        {call(K::If, {col("Amount"), num(1), num(0)}), "CASE WHEN \"c0\" THEN 1 ELSE 0 END"},
        {call(K::And, {col("Amount")}), "(\"c0\")"},
        {call(K::And, {col("Amount"), col("Region")}), "(\"c0\" AND \"c1\")"},
        {call(K::Or, {col("Amount"), col("Region"), num(1)}), "(\"c0\" OR \"c1\" OR 1)"},
        {call(K::Not, {col("Amount")}), "(NOT (\"c0\"))"},
        {call(K::Round, {col("Amount")}), "ROUND(TRY_CAST(\"c0\" AS DOUBLE))"},
        {call(K::Round, {col("Amount"), num(2)}), "ROUND(TRY_CAST(\"c0\" AS DOUBLE), 2)"},
        {call(K::Abs, {col("Amount")}), "ABS(TRY_CAST(\"c0\" AS DOUBLE))"},
        {call(K::Day, {col("Date")}), "CAST(date_part('day', TRY_CAST(\"c2\" AS DATE)) AS BIGINT)"},
        {call(K::Month, {col("Date")}), "CAST(date_part('month', TRY_CAST(\"c2\" AS DATE)) AS BIGINT)"},
        {call(K::Year, {col("Date")}), "CAST(date_part('year', TRY_CAST(\"c2\" AS DATE)) AS BIGINT)"},
        {call(K::Date, {num(2024), num(2), col("Amount")}),
         "make_date(CAST(2024 AS INT), CAST(2 AS INT), CAST(\"c0\" AS INT))"},
        {call(K::Len, {col("Region")}), "character_length(CAST(\"c1\" AS VARCHAR))"},
        {call(K::Left, {col("Region")}), "left(CAST(\"c1\" AS VARCHAR), 1)"},
        {call(K::Left, {col("Region"), num(3)}), "left(CAST(\"c1\" AS VARCHAR), CAST(3 AS INT))"},
        {call(K::Right, {col("Region"), num(2)}), "right(CAST(\"c1\" AS VARCHAR), CAST(2 AS INT))"},
        {call(K::Mid, {col("Region"), num(2), num(3)}), "substr(CAST(\"c1\" AS VARCHAR), CAST(2 AS INT), CAST(3 AS INT))"},
        {call(K::Lower, {col("Region")}), "lower(CAST(\"c1\" AS VARCHAR))"},
        {call(K::Upper, {col("Region")}), "upper(CAST(\"c1\" AS VARCHAR))"},
        {call(K::Trim, {col("Region")}), "trim(regexp_replace(CAST(\"c1\" AS VARCHAR), ' +', ' ', 'g'), ' ')"},
        {call(K::Concat, {col("Region"), num(1), txt("x")}),
         "concat(CAST(\"c1\" AS VARCHAR), CAST(1 AS VARCHAR), CAST('x' AS VARCHAR))"},
        {call(K::Int, {col("Amount")}), "floor(TRY_CAST(\"c0\" AS DOUBLE))"},
        {call(K::Trunc, {col("Amount")}), "trunc(TRY_CAST(\"c0\" AS DOUBLE))"},
        {call(K::Trunc, {col("Amount"), num(1)}), "trunc(TRY_CAST(\"c0\" AS DOUBLE), CAST(1 AS INT))"},
        {call(K::Floor, {col("Amount")}), "floor(TRY_CAST(\"c0\" AS DOUBLE))"},
        {call(K::Ceiling, {col("Amount"), num(5)}),
         "(ceil(TRY_CAST(\"c0\" AS DOUBLE) / TRY_CAST(5 AS DOUBLE)) * TRY_CAST(5 AS DOUBLE))"},
        {call(K::Mod, {col("Amount"), num(3)}),
         "(TRY_CAST(\"c0\" AS DOUBLE) - TRY_CAST(3 AS DOUBLE) * floor(TRY_CAST(\"c0\" AS DOUBLE) / TRY_CAST(3 AS "
         "DOUBLE)))"},
        {call(K::Power, {col("Amount"), num(2)}), "power(TRY_CAST(\"c0\" AS DOUBLE), TRY_CAST(2 AS DOUBLE))"},
        {call(K::Sqrt, {col("Amount")}), "sqrt(TRY_CAST(\"c0\" AS DOUBLE))"},
        {call(K::RoundUp, {col("Amount")}),
         "(sign(TRY_CAST(\"c0\" AS DOUBLE)) * ceil(abs(TRY_CAST(\"c0\" AS DOUBLE)) * power(10, CAST(0 AS INT))) / "
         "power(10, CAST(0 AS INT)))"},
        {call(K::RoundDown, {col("Amount"), num(2)}),
         "(sign(TRY_CAST(\"c0\" AS DOUBLE)) * floor(abs(TRY_CAST(\"c0\" AS DOUBLE)) * power(10, CAST(2 AS INT))) / "
         "power(10, CAST(2 AS INT)))"},
        {call(K::IfError, {col("Amount"), num(0)}), "COALESCE(\"c0\", 0)"},
        {call(K::IsBlank, {col("Amount")}), "(NULLIF(CAST(\"c0\" AS VARCHAR), '') IS NULL)"},
        {call(K::IsNumber, {col("Amount")}), "(TRY_CAST(NULLIF(CAST(\"c0\" AS VARCHAR), '') AS DOUBLE) IS NOT NULL)"},
        {call(K::IsText, {col("Amount")}),
         "(NULLIF(CAST(\"c0\" AS VARCHAR), '') IS NOT NULL AND TRY_CAST(NULLIF(CAST(\"c0\" AS VARCHAR), '') AS "
         "DOUBLE) IS NULL)"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower(c.expr, per_row()), c.sql);
}

TEST(FormulaSql, ExpressionNodes) {
    auto options = per_row();
    options.column_types = {{"Amount", FormulaValueType::Text}, {"Region", FormulaValueType::Text}};
    options.render.qualifier = "t";
    struct Case {
        FormulaExpr expr;
        std::string sql;
    };
    std::vector<Case> cases = {
        {txt("it's"), "'it''s'"},
        {num(2.5), "2.5"},
        {num(-3), "(-3)"},
        {num(1e20), "100000000000000000000.0"},
        {negate_expr(col("amount")), "(-(\"t\".\"c3\"))"},
        // Text columns are read as numbers in arithmetic only.
        {binary_expr(BinaryOp::Subtract, col("Amount"), num(-1)), "(TRY_CAST(\"t\".\"c0\" AS DOUBLE) - (-1))"},
        {binary_expr(BinaryOp::Multiply, col("amount"), num(2)), "(\"t\".\"c3\" * 2)"},
        {binary_expr(BinaryOp::Power, num(2), num(3)), "power(2, 3)"},
        {binary_expr(BinaryOp::Concat, col("Region"), txt("!")),
         "concat(CAST(\"t\".\"c1\" AS VARCHAR), CAST('!' AS VARCHAR))"},
        {binary_expr(BinaryOp::NotEqual, col("Region"), txt("x")), "(\"t\".\"c1\" <> 'x')"},
        {binary_expr(BinaryOp::LessEqual, num(1), num(2)), "(1 <= 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower(c.expr, options), c.sql);
}

TEST(FormulaSql, ConditionPredicates) {
    struct Case {
        std::string condition;
        std::string sql;
    };
    std::vector<Case> cases = {
        {"North", "CAST(c AS VARCHAR) = 'North'"},
        {"=North", "CAST(c AS VARCHAR) = 'North'"},
        {"<>North", "CAST(c AS VARCHAR) <> 'North'"},
        {"", "CAST(c AS VARCHAR) = ''"},
        {">=1000", "TRY_CAST(c AS DOUBLE) >= 1000"},
        {"!=5", "TRY_CAST(c AS DOUBLE) <> 5"},
        {"<-2.5", "TRY_CAST(c AS DOUBLE) < -2.5"},
        {"1e3", "TRY_CAST(c AS DOUBLE) = 1000"},
        {"+7", "TRY_CAST(c AS DOUBLE) = 7"},
        {">5 ", "CAST(c AS VARCHAR) > '5 '"},
        // Words that name infinities stay text: they never reach SQL as numbers.
        {"inf", "CAST(c AS VARCHAR) = 'inf'"},
        {"<NaN", "CAST(c AS VARCHAR) < 'NaN'"},
        {"a*b?", "CAST(c AS VARCHAR) ILIKE 'a%b_' ESCAPE '\\'"},
        {"<>*x", "CAST(c AS VARCHAR) NOT ILIKE '%x' ESCAPE '\\'"},
        {"50%_*", "CAST(c AS VARCHAR) ILIKE '50\\%\\_%' ESCAPE '\\'"},
        {"it's \\*", "CAST(c AS VARCHAR) ILIKE 'it''s \\\\%' ESCAPE '\\'"},
        {">a*", "CAST(c AS VARCHAR) > 'a*'"},
    };
    for (const auto& c : cases) {
        auto r = condition_predicate_sql("c", c.condition);
        ASSERT_TRUE(r) << c.condition;
        EXPECT_EQ(*r, c.sql) << c.condition;
    }
    EXPECT_FALSE(condition_predicate_sql("c", std::string("a\0b", 3)));
}

TEST(FormulaSql, ConditionArgumentNumbers) {
    EXPECT_EQ(*condition_argument(num(1000)), "1000");
    EXPECT_EQ(*condition_argument(num(-0.25)), "-0.25");
    EXPECT_EQ(*condition_argument(num(999999999999999)), "999999999999999");
    EXPECT_EQ(*condition_argument(num(1e15)), "1000000000000000.0");
    EXPECT_EQ(*condition_argument(txt(">5")), ">5");
    EXPECT_EQ(condition_argument(col("Amount")).error().message(),
              "the condition must be a condition like \">1000\" or \"North\"");
}

TEST(FormulaSql, Errors) {
    struct Case {
        FormulaExpr expr;
        SqlLoweringOptions options;
        std::string message;
    };
    auto product = binary_expr(BinaryOp::Multiply, col("Amount"), num(2));
    std::vector<Case> cases = {
        // The gate comes before the arity check.
        {call(K::Sum, {}), per_row(), "aggregate function Sum can't be used in a per-row computed column"},
        {call(K::CountIfs, {col("Amount")}), per_row(),
         "aggregate function CountIfs can't be used in a per-row computed column"},
        {call(K::Sum, {col("Amount"), col("Region")}), single_value(), "SUM / СУММ takes exactly one column"},
        {call(K::CountBlank, {}), single_value(), "COUNTBLANK / СЧИТАТЬПУСТОТЫ takes exactly one column"},
        {call(K::Count, {col("a"), col("b")}), windowed(), "COUNT / СЧЁТ takes exactly one column"},
        {call(K::Sum, {product}), single_value(), "the column must be a column name"},
        {call(K::Average, {col("AMOUNT")}), single_value(), "unknown column 'AMOUNT'"},
        {call(K::CountIf, {col("Region")}), single_value(), "COUNTIF / СЧЁТЕСЛИ takes (column; condition)"},
        {call(K::CountIf, {col("Region"), col("Amount")}), single_value(),
         "the condition must be a condition like \">1000\" or \"North\""},
        {call(K::CountIf, {txt("Region"), txt("x")}), single_value(), "the range must be a column name"},
        {call(K::CountIfs, {}), single_value(), "conditions must come in (column; condition) pairs"},
        {call(K::CountIfs, {col("Region"), txt("x"), col("Amount")}), single_value(),
         "conditions must come in (column; condition) pairs"},
        {call(K::CountIfs, {col("Region"), txt("x"), col("Nope"), txt("y")}), single_value(), "unknown column 'Nope'"},
        {call(K::AverageIf, {col("Amount")}), single_value(),
         "AVERAGEIF / СРЗНАЧЕСЛИ takes (range; condition; [average_range])"},
        {call(K::SumIf, {col("Amount"), txt("x"), col("Amount"), col("Amount")}), single_value(),
         "SUMIF / СУММЕСЛИ takes (range; condition; [average_range])"},
        {call(K::SumIf, {col("Amount"), txt(">1"), num(5)}), single_value(), "the sum range must be a column name"},
        {call(K::SumIfs, {col("Amount"), col("Region")}), single_value(),
         "SUMIFS / СУММЕСЛИМН takes (value_range; range1; condition1; …)"},
        {call(K::MaxIfs, {col("Amount")}), single_value(),
         "MAXIFS / МАКСЕСЛИМН takes (value_range; range1; condition1; …)"},
        {call(K::AverageIfs, {col("Amount"), col("Region"), txt("x"), col("Amount")}), single_value(),
         "conditions must come in (column; condition) pairs"},
        {call(K::MinIfs, {product, col("Region"), txt("x")}), single_value(), "the sum range must be a column name"},
        // Row-level arity, checked before any argument is lowered.
        {call(K::If, {col("Nope")}), per_row(), "IF / ЕСЛИ takes (condition; then; [else])"},
        {call(K::And, {}), per_row(), "AND/OR need at least one condition"},
        {call(K::Or, {}), per_row(), "AND/OR need at least one condition"},
        {call(K::Concat, {}), per_row(), "CONCAT / СЦЕП needs at least one value"},
        {call(K::Left, {col("Region"), num(1), num(2)}), per_row(), "LEFT / ЛЕВСИМВ takes (text; [num_chars])"},
        {call(K::Date, {num(1), num(2)}), per_row(), "DATE / ДАТА takes (year; month; day)"},
        {call(K::RoundDown, {}), per_row(), "ROUNDDOWN / ОКРУГЛВНИЗ takes (number; [digits])"},
        {call(K::Abs, {}), per_row(), "ABS takes one number"},
        {call(K::IsText, {num(1), num(2)}), per_row(), "ISTEXT / ЕТЕКСТ takes one value"},
        // Then the first failing argument, left to right.
        {call(K::Mod, {col("Nope1"), col("Nope2")}), per_row(), "unknown column 'Nope1'"},
        {call(K::If, {num(1), call(K::Not, {})}), per_row(), "NOT / НЕ takes one condition"},
        {col("Amount"), single_value(),
         "column 'Amount' must be inside an aggregate function (e.g. СУММ, СЧЁТЕСЛИ) for a single-value formula"},
        {call(K::Round, {col("Amount")}), single_value(),
         "column 'Amount' must be inside an aggregate function (e.g. СУММ, СЧЁТЕСЛИ) for a single-value formula"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.expr, c.options), c.message);
}

TEST(FormulaSql, OutsideTextWithNulIsRefused) {
    EXPECT_FALSE(lower_formula_expr_to_sql(txt(std::string("a\0b", 3)), columns, per_row()));
    FormulaColumnMap bad = {{"x", {std::string("c\0", 2)}}};
    EXPECT_FALSE(lower_formula_expr_to_sql(col("x"), bad, per_row()));
}

}  // namespace
}  // namespace korvane::formula_sql
