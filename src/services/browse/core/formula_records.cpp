#include "services/browse/core/formula_records.hpp"

#include <fmt/format.h>

namespace korvane::browse {

KORVANE_RECORD_IMPL(LitInteger, "FormulaLiteralV2::Integer", skip_unknown, KV_FIELD(LitInteger, value))
KORVANE_RECORD_IMPL(LitNumber, "FormulaLiteralV2::Number", skip_unknown, KV_FIELD(LitNumber, value))
KORVANE_RECORD_IMPL(LitText, "FormulaLiteralV2::Text", skip_unknown, KV_FIELD(LitText, value))
KORVANE_RECORD_IMPL(LitBoolean, "FormulaLiteralV2::Boolean", skip_unknown, KV_FIELD(LitBoolean, value))
KORVANE_RECORD_IMPL(LitDate, "FormulaLiteralV2::Date", skip_unknown, KV_FIELD(LitDate, value))
KORVANE_RECORD_IMPL(LitDateTime, "FormulaLiteralV2::DateTime", skip_unknown, KV_FIELD(LitDateTime, value))
KORVANE_RECORD_IMPL(LitTime, "FormulaLiteralV2::Time", skip_unknown, KV_FIELD(LitTime, value))
KORVANE_RECORD_IMPL(LitDurationMillis, "FormulaLiteralV2::DurationMillis", skip_unknown, KV_FIELD(LitDurationMillis, value))
KORVANE_RECORD_IMPL(LitEmpty, "FormulaLiteralV2::Empty", skip_unknown)
KORVANE_RECORD_IMPL(LitError, "FormulaLiteralV2::Error", skip_unknown, KV_FIELD(LitError, value))
KORVANE_RECORD_IMPL(LitArray, "FormulaLiteralV2::Array", skip_unknown, KV_FIELD(LitArray, value))

KORVANE_RECORD_IMPL(ExprLiteral, "FormulaTypedExprV2::Literal", skip_unknown, KV_FIELD(ExprLiteral, literal))
KORVANE_RECORD_IMPL(ExprReference, "FormulaTypedExprV2::Reference", skip_unknown, KV_FIELD(ExprReference, reference))
KORVANE_RECORD_IMPL(ExprReferenceSet, "FormulaTypedExprV2::ReferenceSet", skip_unknown, KV_FIELD(ExprReferenceSet, references))
KORVANE_RECORD_IMPL(ExprUnary, "FormulaTypedExprV2::Unary", skip_unknown, KV_FIELD(ExprUnary, op), KV_FIELD(ExprUnary, expr))
KORVANE_RECORD_IMPL(ExprBinary, "FormulaTypedExprV2::Binary", skip_unknown, KV_FIELD(ExprBinary, op), KV_FIELD(ExprBinary, left),
                    KV_FIELD(ExprBinary, right))
KORVANE_RECORD_IMPL(ExprFunction, "FormulaTypedExprV2::Function", skip_unknown, KV_FIELD(ExprFunction, name), KV_FIELD(ExprFunction, args))
KORVANE_RECORD_IMPL(ExprArray, "FormulaTypedExprV2::Array", skip_unknown, KV_FIELD(ExprArray, rows))

namespace {

constexpr int kAtomPrecedence = 8;
constexpr int kPrefixPrecedence = 6;
constexpr std::string_view kRefError = "#REF!";

FormulaRenderError reference_error(std::string message) { return {"formula_reference", std::move(message)}; }
FormulaRenderError target_error(std::string message) { return {"formula_target", std::move(message)}; }

std::string quote_formula_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

RenderResult<std::string> column_name(const std::string& id, const FormulaRenderContext& ctx) {
    auto it = ctx.visible_columns.find(id);
    if (it == ctx.visible_columns.end()) return std::unexpected(reference_error("stable column id is not visible"));
    return it->second;
}

std::optional<std::int64_t> row_of(std::int64_t rid, const FormulaRenderContext& ctx) {
    if (!ctx.row_number) return std::nullopt;
    return ctx.row_number(rid);
}

// The row of a template offset: none when it falls before row 1; an error without an active target.
RenderResult<std::optional<std::int64_t>> offset_row(std::int32_t offset, const FormulaRenderContext& ctx) {
    if (!ctx.target_rid) return std::unexpected(target_error("template rendering needs a target rid"));
    auto target = row_of(*ctx.target_rid, ctx);
    if (!target) return std::unexpected(target_error("template target rid is not active"));
    const std::int64_t row = *target + offset;
    if (row <= 0) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(row);
}

RenderResult<std::optional<std::int64_t>> endpoint_row(const TemplateRowEndpoint& e, const FormulaRenderContext& ctx) {
    if (const auto* exact = std::get_if<EndpointExact>(&e)) return row_of(exact->rid, ctx);
    return offset_row(std::get<EndpointOffset>(e).rows, ctx);
}

std::string cell_text(const std::string& name, std::int64_t row) { return fmt::format("[{}]{}", name, row); }

std::string range_text(const std::string& name, std::optional<std::int64_t> first, std::optional<std::int64_t> last) {
    if (!first || !last) return std::string(kRefError);
    return cell_text(name, *first) + ":" + cell_text(name, *last);
}

RenderResult<std::vector<std::string>> render_list(const std::vector<FormulaTypedExprV2>& items, const FormulaRenderContext& ctx) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        auto r = render_formula_expr(item, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(r->text));
    }
    return out;
}

std::string parenthesised(RenderedExpr e, bool wrap) { return wrap ? "(" + e.text + ")" : std::move(e.text); }

}  // namespace

int binary_precedence(std::string_view op) {
    if (op == "^") return 5;
    if (op == "*" || op == "/") return 4;
    if (op == "+" || op == "-") return 3;
    if (op == "&") return 2;
    return 1;
}

std::string render_formula_literal(const FormulaLiteralV2& lit) {
    return std::visit(overloaded{
                          [](const LitInteger& l) -> std::string { return std::to_string(l.value); },
                          [](const LitDurationMillis& l) -> std::string { return std::to_string(l.value); },
                          [](const LitNumber& l) -> std::string { return l.value; },
                          [](const LitError& l) -> std::string { return l.value; },
                          [](const LitBoolean& l) -> std::string { return std::string(l.value ? "TRUE" : "FALSE"); },
                          [](const LitEmpty&) -> std::string { return std::string("\"\""); },
                          [](const LitText& l) -> std::string { return quote_formula_text(l.value); },
                          [](const LitDate& l) -> std::string { return quote_formula_text(l.value); },
                          [](const LitDateTime& l) -> std::string { return quote_formula_text(l.value); },
                          [](const LitTime& l) -> std::string { return quote_formula_text(l.value); },
                          [](const LitArray& l) -> std::string {
                              std::vector<std::string> items;
                              for (const auto& e : l.value) items.push_back(render_formula_literal(e));
                              return fmt::format("{{{}}}", fmt::join(items, ";"));
                          },
                      },
                      static_cast<const FormulaLiteralV2::variant&>(lit));
}

RenderResult<std::string> render_formula_reference(const FormulaReferenceV2& ref, const FormulaRenderContext& ctx) {
    using R = RenderResult<std::string>;
    return std::visit(
        overloaded{
            [&](const RefExactCell& r) -> R {
                auto name = column_name(r.column_id, ctx);
                if (!name) return std::unexpected(name.error());
                auto row = row_of(r.rid, ctx);
                return row ? cell_text(*name, *row) : std::string(kRefError);
            },
            [&](const RefRidRange& r) -> R {
                auto name = column_name(r.column_id, ctx);
                if (!name) return std::unexpected(name.error());
                return range_text(*name, row_of(r.first_rid, ctx), row_of(r.last_rid, ctx));
            },
            [&](const RefWholeColumn& r) -> R {
                auto name = column_name(r.column_id, ctx);
                if (!name) return std::unexpected(name.error());
                return "[" + *name + "]";
            },
            [&](const RefTemplateCell& r) -> R {
                auto name = column_name(r.column_id, ctx);
                if (!name) return std::unexpected(name.error());
                auto row = offset_row(r.row_offset, ctx);
                if (!row) return std::unexpected(row.error());
                return *row ? cell_text(*name, **row) : std::string(kRefError);
            },
            [&](const RefTemplateRange& r) -> R {
                auto name = column_name(r.column_id, ctx);
                if (!name) return std::unexpected(name.error());
                auto first = endpoint_row(r.first, ctx);
                if (!first) return std::unexpected(first.error());
                auto last = endpoint_row(r.last, ctx);
                if (!last) return std::unexpected(last.error());
                return range_text(*name, *first, *last);
            },
            [&](const RefStructural&) -> R {
                return std::unexpected(reference_error("structural reference rendering is not implemented yet"));
            },
        },
        static_cast<const FormulaReferenceV2::variant&>(ref));
}

RenderResult<RenderedExpr> render_formula_expr(const FormulaTypedExprV2& expr, const FormulaRenderContext& ctx) {
    using R = RenderResult<RenderedExpr>;
    return std::visit(
        overloaded{
            [&](const ExprLiteral& e) -> R { return RenderedExpr{render_formula_literal(e.literal), kAtomPrecedence}; },
            [&](const ExprReference& e) -> R {
                auto t = render_formula_reference(e.reference, ctx);
                if (!t) return std::unexpected(t.error());
                return RenderedExpr{std::move(*t), kAtomPrecedence};
            },
            [&](const ExprReferenceSet& e) -> R {
                std::vector<std::string> parts;
                for (const auto& ref : e.references) {
                    auto t = render_formula_reference(ref, ctx);
                    if (!t) return std::unexpected(t.error());
                    parts.push_back(std::move(*t));
                }
                return RenderedExpr{fmt::format("{}", fmt::join(parts, ":")), kAtomPrecedence};
            },
            [&](const ExprUnary& e) -> R {
                auto operand = render_formula_expr(*e.expr, ctx);
                if (!operand) return operand;
                const bool wrap = operand->precedence < kPrefixPrecedence;
                return RenderedExpr{e.op + parenthesised(std::move(*operand), wrap), kPrefixPrecedence};
            },
            [&](const ExprBinary& e) -> R {
                const int p = binary_precedence(e.op);
                auto left = render_formula_expr(*e.left, ctx);
                if (!left) return left;
                auto right = render_formula_expr(*e.right, ctx);
                if (!right) return right;
                // Only the associative operators may drop the parentheses of an equal right operand.
                const bool associative = e.op == "+" || e.op == "*" || e.op == "&";
                const bool wrap_left = left->precedence < p;
                const bool wrap_right = right->precedence < p || (right->precedence == p && !associative);
                return RenderedExpr{parenthesised(std::move(*left), wrap_left) + e.op + parenthesised(std::move(*right), wrap_right), p};
            },
            [&](const ExprFunction& e) -> R {
                auto args = render_list(e.args, ctx);
                if (!args) return std::unexpected(args.error());
                return RenderedExpr{fmt::format("{}({})", e.name, fmt::join(*args, ",")), kAtomPrecedence};
            },
            [&](const ExprArray& e) -> R {
                std::vector<std::string> rows;
                for (const auto& row : e.rows) {
                    auto items = render_list(row, ctx);
                    if (!items) return std::unexpected(items.error());
                    rows.push_back(fmt::format("{}", fmt::join(*items, ",")));
                }
                return RenderedExpr{fmt::format("{{{}}}", fmt::join(rows, ";")), kAtomPrecedence};
            },
        },
        static_cast<const FormulaTypedExprV2::variant&>(expr));
}

RenderResult<std::string> render_formula_a1(const FormulaTypedExprV2& expr, const FormulaRenderContext& ctx) {
    auto r = render_formula_expr(expr, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return "=" + r->text;
}

}  // namespace korvane::browse
