// Runs lowered formulas on the engine over a small table and checks their values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "formula_sql/formula_sql.hpp"
#include "platform/sql/sql.hpp"

namespace korvane::formula_sql {
namespace {

namespace sql = platform::sql;
namespace stdfs = std::filesystem;
using K = FormulaFunctionKind;
using Cells = std::vector<std::optional<std::string>>;

FormulaExpr col(std::string name) { return column_expr(std::move(name)); }
FormulaExpr num(double v) { return number_expr(v); }
FormulaExpr txt(std::string v) { return text_expr(std::move(v)); }
FormulaExpr call(K kind, std::vector<FormulaExpr> args) { return call_expr(kind, std::move(args)); }

const FormulaColumnMap columns = {
    {"Amount", {"c0"}}, {"Region", {"c1"}}, {"Date", {"c2"}}, {"Name", {"c3"}}, {"Score", {"c4"}},
};

class FormulaEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-formula-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        sql::DatabaseConfig config{.temp_directory = dir_ / "spill", .memory_limit = "200MB", .threads = 1};
        auto db = sql::Database::open(config);
        ASSERT_TRUE(db) << db.error().chain_text();
        db_.emplace(std::move(*db));
        auto conn = sql::Connection::open(*db_);
        ASSERT_TRUE(conn) << conn.error().chain_text();
        conn_.emplace(std::move(*conn));
        auto created = conn_->execute(
            "CREATE TABLE t(id INT, c0 VARCHAR, c1 VARCHAR, c2 VARCHAR, c3 VARCHAR, c4 DOUBLE);"
            "INSERT INTO t VALUES"
            " (1, '100', 'North', '2024-01-15', '  Ann   Lee ', 1.5),"
            " (2, '250', 'north-east', '2024-02-29', 'bob', -7),"
            " (3, 'n/a', 'South', '2023-12-31', '', NULL),"
            " (4, '50', 'N_x', NULL, NULL, 2.5),"
            " (5, NULL, 'So%th', 'bad', 'Zed', 10)");
        ASSERT_TRUE(created) << created.error().chain_text();
    }
    void TearDown() override {
        conn_.reset();
        db_.reset();
        stdfs::remove_all(dir_);
    }

    // The formula's value on every row (by id), as text.
    Cells values(const FormulaExpr& e, const SqlLoweringOptions& options) {
        return run(e, options, "ORDER BY id NULLS LAST");
    }
    std::optional<std::string> single_value(const FormulaExpr& e) {
        auto cells = run(e, {.aggregates_plain = true}, "");
        EXPECT_EQ(cells.size(), 1u);
        return cells.empty() ? std::nullopt : cells[0];
    }
    Cells run(const FormulaExpr& e, const SqlLoweringOptions& options, std::string_view order) {
        auto lowered = lower_formula_expr_to_sql(e, columns, options);
        EXPECT_TRUE(lowered) << lowered.error().message();
        if (!lowered) return {};
        std::string query = fmt::format("SELECT CAST({} AS VARCHAR) FROM t {}", *lowered, order);
        auto result = conn_->query(query);
        EXPECT_TRUE(result) << query << ": " << result.error().chain_text();
        if (!result) return {};
        auto rows = result->rows();
        EXPECT_TRUE(rows) << query;
        Cells out;
        for (const auto& row : *rows) {
            if (const auto* s = std::get_if<std::string>(&row[0])) out.emplace_back(*s);
            else out.emplace_back(std::nullopt);
        }
        return out;
    }

    stdfs::path dir_;
    std::optional<sql::Database> db_;
    std::optional<sql::Connection> conn_;
};

TEST_F(FormulaEngineTest, SingleValueAggregates) {
    struct Case {
        FormulaExpr expr;
        std::string value;
    };
    std::vector<Case> cases = {
        {call(K::Count, {col("Amount")}), "4"},
        {call(K::Sum, {col("Amount")}), "400.0"},
        {call(K::Average, {col("Score")}), "1.75"},
        {call(K::CountA, {col("Name")}), "3"},
        {call(K::CountBlank, {col("Name")}), "2"},
        // Wildcards ignore letter case; "%" and "_" in the condition are plain characters.
        {call(K::CountIf, {col("Region"), txt("north*")}), "2"},
        {call(K::CountIf, {col("Region"), txt("N?x")}), "1"},
        {call(K::CountIf, {col("Region"), txt("So%th")}), "1"},
        {call(K::CountIf, {col("Region"), txt("N_*")}), "1"},
        {call(K::CountIf, {col("Region"), txt("<>s*")}), "3"},
        // Text comparisons without wildcards are case-sensitive.
        {call(K::CountIf, {col("Region"), txt("north")}), "0"},
        {call(K::CountIf, {col("Region"), txt("<>South")}), "4"},
        {call(K::CountIf, {col("Amount"), num(100)}), "1"},
        {call(K::CountIf, {col("Amount"), txt(">=100")}), "2"},
        {call(K::CountIfs, {col("Region"), txt("n*"), col("Score"), txt("<0")}), "1"},
        {call(K::SumIf, {col("Amount"), txt(">60")}), "350.0"},
        {call(K::SumIf, {col("Region"), txt("north*"), col("Amount")}), "350.0"},
        {call(K::AverageIf, {col("Score"), txt("<>10")}), "-1.0"},
        {call(K::AverageIfs, {col("Amount"), col("Region"), txt("N*"), col("Amount"), txt("<200")}), "75.0"},
        {call(K::SumIfs, {col("Score"), col("Region"), txt("*th*")}), "4.5"},
        {call(K::MinIfs, {col("Score"), col("Region"), txt("<>South")}), "-7.0"},
        {call(K::MaxIfs, {col("Score"), col("Region"), txt("n*")}), "2.5"},
        {binary_expr(BinaryOp::Divide, call(K::Sum, {col("Amount")}), call(K::Count, {col("Amount")})), "100.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(single_value(c.expr), c.value) << lower_formula_expr_to_sql(c.expr, columns, {.aggregates_plain = true}).value();
    }
}

TEST_F(FormulaEngineTest, PerRowFormulas) {
    SqlLoweringOptions options{.column_types = {{"Amount", FormulaValueType::Text}},
                               .columns_allowed = true,
                               .aggregates_windowed = true};
    auto n = std::nullopt;
    struct Case {
        FormulaExpr expr;
        Cells values;
    };
    std::vector<Case> cases = {
        {call(K::Sum, {col("Amount")}), {"400.0", "400.0", "400.0", "400.0", "400.0"}},
        {binary_expr(BinaryOp::Multiply, col("Amount"), num(2)), {"200.0", "500.0", n, "100.0", n}},
        {call(K::IfError, {binary_expr(BinaryOp::Multiply, col("Amount"), num(2)), num(-1)}),
         {"200.0", "500.0", "-1.0", "100.0", "-1.0"}},
        {call(K::IfError, {binary_expr(BinaryOp::Divide, col("Score"), num(0)), num(0)}),
         {"0.0", "0.0", "0.0", "0.0", "0.0"}},
        {call(K::IsBlank, {col("Name")}), {"false", "false", "true", "true", "false"}},
        {call(K::IsNumber, {col("Amount")}), {"true", "true", "false", "true", "false"}},
        {call(K::IsText, {col("Amount")}), {"false", "false", "true", "false", "false"}},
        {call(K::Trim, {col("Name")}), {"Ann Lee", "bob", "", n, "Zed"}},
        {call(K::Len, {col("Name")}), {"12", "3", "0", n, "3"}},
        {call(K::Upper, {col("Region")}), {"NORTH", "NORTH-EAST", "SOUTH", "N_X", "SO%TH"}},
        {call(K::Left, {col("Region")}), {"N", "n", "S", "N", "S"}},
        {call(K::Right, {col("Region"), num(2)}), {"th", "st", "th", "_x", "th"}},
        {call(K::Mid, {col("Region"), num(2), num(3)}), {"ort", "ort", "out", "_x", "o%t"}},
        {call(K::Concat, {col("Region"), txt(":"), col("Amount")}),
         {"North:100", "north-east:250", "South:n/a", "N_x:50", "So%th:"}},
        {call(K::Year, {col("Date")}), {"2024", "2024", "2023", n, n}},
        {call(K::Month, {col("Date")}), {"1", "2", "12", n, n}},
        {call(K::Day, {col("Date")}), {"15", "29", "31", n, n}},
        {call(K::Date, {call(K::Year, {col("Date")}), call(K::Month, {col("Date")}), num(1)}),
         {"2024-01-01", "2024-02-01", "2023-12-01", n, n}},
        {call(K::Mod, {col("Score"), num(3)}), {"1.5", "2.0", n, "2.5", "1.0"}},
        {call(K::RoundUp, {col("Score")}), {"2.0", "-7.0", n, "3.0", "10.0"}},
        {call(K::RoundDown, {negate_expr(col("Score")), num(1)}), {"-1.5", "7.0", n, "-2.5", "-10.0"}},
        {call(K::If, {binary_expr(BinaryOp::Greater, col("Score"), num(2)), txt("big")}), {n, n, n, "big", "big"}},
        {call(K::If, {call(K::And, {binary_expr(BinaryOp::Greater, col("Score"), num(0)),
                                    call(K::Not, {call(K::IsBlank, {col("Date")})})}),
                      txt("y"), txt("n")}),
         {"y", "n", "n", "n", "y"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(values(c.expr, options), c.values) << lower_formula_expr_to_sql(c.expr, columns, options).value();
}

TEST_F(FormulaEngineTest, NumericFunctionsOfConstants) {
    struct Case {
        FormulaExpr expr;
        std::string value;
    };
    std::vector<Case> cases = {
        {call(K::Round, {num(2.345), num(2)}), "2.35"},
        {call(K::RoundUp, {num(-2.341), num(2)}), "-2.35"},
        {call(K::RoundDown, {num(-2.349), num(2)}), "-2.34"},
        {call(K::Floor, {num(7), num(2)}), "6.0"},
        {call(K::Ceiling, {num(7), num(2)}), "8.0"},
        {call(K::Int, {num(-2.5)}), "-3.0"},
        {call(K::Trunc, {num(-2.567), num(2)}), "-2.56"},
        {call(K::Mod, {num(-7), num(3)}), "2.0"},
        {call(K::Power, {num(2), num(10)}), "1024.0"},
        {call(K::Sqrt, {num(16)}), "4.0"},
        {call(K::Abs, {txt("-4")}), "4.0"},
        {call(K::Sqrt, {txt("four")}), ""},
    };
    for (const auto& c : cases) {
        auto got = values(c.expr, {.columns_allowed = true});
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].value_or(""), c.value);
    }
}

}  // namespace
}  // namespace korvane::formula_sql
