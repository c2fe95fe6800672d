// Stored formula records through the shared codec, and their rendering as formula text.
#include <gtest/gtest.h>

#include <unordered_map>

#include "services/browse/core/formula_records.hpp"
#include "services/browse/core/records_test_support.hpp"

namespace korvane::browse {
namespace {

using testing::run;
namespace rec = platform::records;
using Expr = FormulaTypedExprV2;

Expr col(std::string id) { return ExprReference{RefWholeColumn{std::move(id)}}; }
Expr num(std::int64_t n) { return ExprLiteral{LitInteger{n}}; }
Expr bin(std::string op, Expr l, Expr r) { return ExprBinary{std::move(op), std::move(l), std::move(r)}; }
Expr neg(Expr e) { return ExprUnary{"-", std::move(e)}; }
Expr fn(std::string name, std::vector<Expr> args) { return ExprFunction{std::move(name), std::move(args)}; }
Expr ref(FormulaReferenceV2 r) { return ExprReference{std::move(r)}; }
Expr lit(FormulaLiteralV2 l) { return ExprLiteral{std::move(l)}; }

// Rows 10, 11 and 12 are rows 1, 2 and 3 of the view; columns a, b and c are shown as A, B and C.
FormulaRenderContext view(std::optional<std::int64_t> target = std::nullopt) {
    static const std::unordered_map<std::int64_t, std::int64_t> rows = {{10, 1}, {11, 2}, {12, 3}};
    FormulaRenderContext ctx;
    ctx.target_rid = target;
    ctx.row_number = [](std::int64_t rid) -> std::optional<std::int64_t> {
        auto it = rows.find(rid);
        return it == rows.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    };
    ctx.visible_columns = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"amt", "Amount"}};
    return ctx;
}

std::string render(const Expr& e, const FormulaRenderContext& ctx = view()) {
    auto r = render_formula_a1(e, ctx);
    return r ? *r : r.error().code + ": " + r.error().message;
}

TEST(FormulaRecords, Codec) {
    run<Expr>({
        {R"({"kind":"binary","op":"+","left":{"kind":"reference","reference":{"kind":"exact_cell","column_id":"a","rid":-1}},)"
         R"("right":{"kind":"literal","literal":{"kind":"number","value":"1.50"}}})",
         R"({"kind":"binary","op":"+","left":{"kind":"reference","reference":{"kind":"exact_cell","column_id":"a","rid":-1}},)"
         R"("right":{"kind":"literal","literal":{"kind":"number","value":"1.50"}}})"},
        {R"({"args":[{"kind":"literal","literal":{"kind":"empty"}},{"literal":{"value":[{"kind":"boolean","value":true}],"kind":"array"},"kind":"literal"}],)"
         R"("name":"SUM","kind":"function"})",
         R"({"kind":"function","name":"SUM","args":[{"kind":"literal","literal":{"kind":"empty"}},)"
         R"({"kind":"literal","literal":{"kind":"array","value":[{"kind":"boolean","value":true}]}}]})"},
        {R"({"kind":"reference_set","references":[{"kind":"template_range","column_id":"a","first":{"kind":"exact","rid":3},)"
         R"("last":{"kind":"offset","rows":-2}},{"kind":"structural","reference":{"kind":"positional_function","name":"ROW"}}]})",
         R"({"kind":"reference_set","references":[{"kind":"template_range","column_id":"a","first":{"kind":"exact","rid":3},)"
         R"("last":{"kind":"offset","rows":-2}},{"kind":"structural","reference":{"kind":"positional_function","name":"ROW"}}]})"},
        {R"({"kind":"array","rows":[[{"kind":"literal","literal":{"kind":"duration_millis","value":5}}],[]]})",
         R"({"kind":"array","rows":[[{"kind":"literal","literal":{"kind":"duration_millis","value":5}}],[]]})"},
        {R"({"op":"-"})", "missing field `kind`"},
        {R"({"kind":"ternary"})",
         "kind: unknown variant `ternary`, expected one of `literal`, `reference`, `reference_set`, `unary`, `binary`, `function`, `array`"},
        {R"({"kind":"unary","op":"-"})", "missing field `expr`"},
        {R"({"kind":"reference","reference":{"kind":"template_cell","column_id":"a","row_offset":2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"literal","literal":{"kind":"integer","value":1.5}})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"kind":"literal","literal":{"kind":"decimal","value":"1"}})",
         "unknown variant `decimal`, expected one of `integer`, `number`, `text`, `boolean`, `date`, `date_time`, `time`, "
         "`duration_millis`, `empty`, `error`, `array`"},
    });
}

TEST(FormulaRecords, Precedence) {
    struct Case {
        Expr e;
        std::string want;
    } cases[] = {
        {bin("-", col("a"), bin("-", col("b"), col("c"))), "=[A]-([B]-[C])"},
        {bin("-", bin("-", col("a"), col("b")), col("c")), "=[A]-[B]-[C]"},
        {bin("+", col("a"), bin("+", col("b"), col("c"))), "=[A]+[B]+[C]"},
        {bin("*", col("a"), bin("*", col("b"), col("c"))), "=[A]*[B]*[C]"},
        {bin("/", col("a"), bin("/", col("b"), col("c"))), "=[A]/([B]/[C])"},
        {bin("*", bin("+", col("a"), col("b")), col("c")), "=([A]+[B])*[C]"},
        {bin("^", col("a"), bin("^", col("b"), col("c"))), "=[A]^([B]^[C])"},
        {bin("^", bin("^", col("a"), col("b")), col("c")), "=[A]^[B]^[C]"},
        {bin("&", col("a"), bin("+", col("b"), col("c"))), "=[A]&[B]+[C]"},
        {bin("&", col("a"), bin("&", col("b"), col("c"))), "=[A]&[B]&[C]"},
        {bin("=", col("a"), bin("=", col("b"), col("c"))), "=[A]=([B]=[C])"},
        {bin("<>", bin("<", col("a"), col("b")), col("c")), "=[A]<[B]<>[C]"},
        {neg(bin("+", col("a"), col("b"))), "=-([A]+[B])"},
        {neg(fn("SUM", {col("a")})), "=-SUM([A])"},
        {neg(col("a")), "=-[A]"},
        {bin("^", neg(col("a")), num(2)), "=-[A]^2"},
        {neg(bin("^", col("a"), num(2))), "=-([A]^2)"},
        {fn("IF", {bin(">", col("a"), num(1)), col("b"), col("c")}), "=IF([A]>1,[B],[C])"},
        {ExprArray{{{num(1), num(2)}, {num(3), num(4)}}}, "={1,2;3,4}"},
        {ExprReferenceSet{{RefExactCell{"a", 10}, RefExactCell{"b", 12}}}, "=[A]1:[B]3"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.e), c.want) << rec::write_json_record(c.e);
}

TEST(FormulaRecords, LiteralsAndReferences) {
    struct Case {
        Expr e;
        FormulaRenderContext ctx;
        std::string want;
    } cases[] = {
        {lit(LitText{R"(say "hi")"}), view(), R"(="say ""hi""")"},
        {lit(LitDate{"2024-01-31"}), view(), R"(="2024-01-31")"},
        {lit(LitEmpty{}), view(), R"(="")"},
        {lit(LitBoolean{false}), view(), "=FALSE"},
        {lit(LitNumber{"1.50"}), view(), "=1.50"},
        {lit(LitError{"#N/A"}), view(), "=#N/A"},
        {lit(LitDurationMillis{-90}), view(), "=-90"},
        {lit(LitArray{{LitInteger{1}, LitText{"x"}}}), view(), R"(={1;"x"})"},
        {col("amt"), view(), "=[Amount]"},
        {ref(RefExactCell{"a", 11}), view(), "=[A]2"},
        {ref(RefExactCell{"a", 99}), view(), "=#REF!"},  // the row was deleted
        {ref(RefExactCell{"gone", 11}), view(), "formula_reference: stable column id is not visible"},
        {ref(RefRidRange{"b", 10, 12, "s"}), view(), "=[B]1:[B]3"},
        {ref(RefRidRange{"b", 10, 99, "s"}), view(), "=#REF!"},
        {ref(RefTemplateCell{"a", -1}), view(11), "=[A]1"},
        {ref(RefTemplateCell{"a", -1}), view(10), "=#REF!"},  // before row 1
        {ref(RefTemplateCell{"a", 5}), view(12), "=[A]8"},    // past the last row is kept
        {ref(RefTemplateCell{"a", -1}), view(), "formula_target: template rendering needs a target rid"},
        {ref(RefTemplateCell{"a", 0}), view(77), "formula_target: template target rid is not active"},
        {ref(RefTemplateCell{"gone", 0}), view(), "formula_reference: stable column id is not visible"},
        {ref(RefTemplateRange{"c", EndpointExact{10}, EndpointOffset{1}}), view(11), "=[C]1:[C]3"},
        {ref(RefTemplateRange{"c", EndpointOffset{-2}, EndpointOffset{0}}), view(11), "=#REF!"},
        {ref(RefTemplateRange{"c", EndpointExact{10}, EndpointExact{12}}), view(), "=[C]1:[C]3"},  // no target needed
        {ref(RefStructural{StructuralWholeRow{1, 2}}), view(), "formula_reference: structural reference rendering is not implemented yet"},
        // the first failure of any sub-expression ends the rendering
        {fn("SUM", {col("a"), ref(RefExactCell{"gone", 10}), ref(RefTemplateCell{"a", 0})}), view(),
         "formula_reference: stable column id is not visible"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.e, c.ctx), c.want) << rec::write_json_record(c.e);

    EXPECT_EQ(binary_precedence("^"), 5);
    EXPECT_EQ(binary_precedence("**"), 1);
    auto e = render_formula_expr(bin("&", col("a"), col("b")), view());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "[A]&[B]");
    EXPECT_EQ(e->precedence, 2);
}

}  // namespace
}  // namespace korvane::browse
