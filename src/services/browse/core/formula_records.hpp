// Stored grid formulas as typed records: expressions whose references point at stable column ids and
// row ids, templates whose references are relative to the row they are applied to, and their
// rendering back to formula text for the current view of a table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/records/record.hpp"

namespace korvane::browse {

// A heap-held value with value semantics, for the recursive fields of expression trees.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

// ---------------------------------------------------------------------------------------------
// Literals: {"kind": ..., "value": ...}; "empty" has no value.

struct FormulaLiteralV2;
struct LitInteger { std::int64_t value = 0; friend bool operator==(const LitInteger&, const LitInteger&) = default; };
struct LitNumber { std::string value; friend bool operator==(const LitNumber&, const LitNumber&) = default; };
struct LitText { std::string value; friend bool operator==(const LitText&, const LitText&) = default; };
struct LitBoolean { bool value = false; friend bool operator==(const LitBoolean&, const LitBoolean&) = default; };
struct LitDate { std::string value; friend bool operator==(const LitDate&, const LitDate&) = default; };
struct LitDateTime { std::string value; friend bool operator==(const LitDateTime&, const LitDateTime&) = default; };
struct LitTime { std::string value; friend bool operator==(const LitTime&, const LitTime&) = default; };
struct LitDurationMillis { std::int64_t value = 0; friend bool operator==(const LitDurationMillis&, const LitDurationMillis&) = default; };
struct LitEmpty { friend bool operator==(const LitEmpty&, const LitEmpty&) = default; };
struct LitError { std::string value; friend bool operator==(const LitError&, const LitError&) = default; };
struct LitArray {
    std::vector<FormulaLiteralV2> value;
    friend bool operator==(const LitArray&, const LitArray&);
};

struct FormulaLiteralV2
    : std::variant<LitInteger, LitNumber, LitText, LitBoolean, LitDate, LitDateTime, LitTime, LitDurationMillis, LitEmpty, LitError, LitArray> {
    using variant::variant;
};
inline bool operator==(const LitArray& a, const LitArray& b) { return a.value == b.value; }

KORVANE_RECORD_DECL(LitInteger);
KORVANE_RECORD_DECL(LitNumber);
KORVANE_RECORD_DECL(LitText);
KORVANE_RECORD_DECL(LitBoolean);
KORVANE_RECORD_DECL(LitDate);
KORVANE_RECORD_DECL(LitDateTime);
KORVANE_RECORD_DECL(LitTime);
KORVANE_RECORD_DECL(LitDurationMillis);
KORVANE_RECORD_DECL(LitEmpty);
KORVANE_RECORD_DECL(LitError);
KORVANE_RECORD_DECL(LitArray);
KORVANE_UNION(FormulaLiteralV2, "FormulaLiteralV2", internally_tagged("kind"), "integer", "number", "text", "boolean", "date",
              "date_time", "time", "duration_millis", "empty", "error", "array")

// ---------------------------------------------------------------------------------------------
// References

struct EndpointExact { std::int64_t rid = 0; friend bool operator==(const EndpointExact&, const EndpointExact&) = default; };
struct EndpointOffset { std::int32_t rows = 0; friend bool operator==(const EndpointOffset&, const EndpointOffset&) = default; };
KORVANE_RECORD(EndpointExact, "TemplateRowEndpoint::Exact", skip_unknown, KV_FIELD(EndpointExact, rid))
KORVANE_RECORD(EndpointOffset, "TemplateRowEndpoint::Offset", skip_unknown, KV_FIELD(EndpointOffset, rows))
struct TemplateRowEndpoint : std::variant<EndpointExact, EndpointOffset> {
    using variant::variant;
};
KORVANE_UNION(TemplateRowEndpoint, "TemplateRowEndpoint", internally_tagged("kind"), "exact", "offset")

struct StructuralWholeRow {
    std::int64_t first_formula_row = 0;
    std::int64_t last_formula_row = 0;
    friend bool operator==(const StructuralWholeRow&, const StructuralWholeRow&) = default;
};
KORVANE_RECORD(StructuralWholeRow, "StructuralReferenceV2::WholeRow", skip_unknown, KV_FIELD(StructuralWholeRow, first_formula_row),
               KV_FIELD(StructuralWholeRow, last_formula_row))
struct StructuralPositionalFunction {
    std::string name;
    friend bool operator==(const StructuralPositionalFunction&, const StructuralPositionalFunction&) = default;
};
KORVANE_RECORD(StructuralPositionalFunction, "StructuralReferenceV2::PositionalFunction", skip_unknown,
               KV_FIELD(StructuralPositionalFunction, name))
struct StructuralReferenceV2 : std::variant<StructuralWholeRow, StructuralPositionalFunction> {
    using variant::variant;
};
KORVANE_UNION(StructuralReferenceV2, "StructuralReferenceV2", internally_tagged("kind"), "whole_row", "positional_function")

struct RefExactCell {
    std::string column_id;
    std::int64_t rid = 0;
    friend bool operator==(const RefExactCell&, const RefExactCell&) = default;
};
KORVANE_RECORD(RefExactCell, "FormulaReferenceV2::ExactCell", skip_unknown, KV_FIELD(RefExactCell, column_id), KV_FIELD(RefExactCell, rid))
struct RefRidRange {
    std::string column_id;
    std::int64_t first_rid = 0;
    std::int64_t last_rid = 0;
    std::string selection_id;
    friend bool operator==(const RefRidRange&, const RefRidRange&) = default;
};
KORVANE_RECORD(RefRidRange, "FormulaReferenceV2::RidRange", skip_unknown, KV_FIELD(RefRidRange, column_id), KV_FIELD(RefRidRange, first_rid),
               KV_FIELD(RefRidRange, last_rid), KV_FIELD(RefRidRange, selection_id))
struct RefWholeColumn {
    std::string column_id;
    friend bool operator==(const RefWholeColumn&, const RefWholeColumn&) = default;
};
KORVANE_RECORD(RefWholeColumn, "FormulaReferenceV2::WholeColumn", skip_unknown, KV_FIELD(RefWholeColumn, column_id))
struct RefTemplateCell {
    std::string column_id;
    std::int32_t row_offset = 0;
    friend bool operator==(const RefTemplateCell&, const RefTemplateCell&) = default;
};
KORVANE_RECORD(RefTemplateCell, "FormulaReferenceV2::TemplateCell", skip_unknown, KV_FIELD(RefTemplateCell, column_id),
               KV_FIELD(RefTemplateCell, row_offset))
struct RefTemplateRange {
    std::string column_id;
    TemplateRowEndpoint first;
    TemplateRowEndpoint last;
    friend bool operator==(const RefTemplateRange&, const RefTemplateRange&) = default;
};
KORVANE_RECORD(RefTemplateRange, "FormulaReferenceV2::TemplateRange", skip_unknown, KV_FIELD(RefTemplateRange, column_id),
               KV_FIELD(RefTemplateRange, first), KV_FIELD(RefTemplateRange, last))
struct RefStructural {
    StructuralReferenceV2 reference;
    friend bool operator==(const RefStructural&, const RefStructural&) = default;
};
KORVANE_RECORD(RefStructural, "FormulaReferenceV2::Structural", skip_unknown, KV_FIELD(RefStructural, reference))

struct FormulaReferenceV2 : std::variant<RefExactCell, RefRidRange, RefWholeColumn, RefTemplateCell, RefTemplateRange, RefStructural> {
    using variant::variant;
};
KORVANE_UNION(FormulaReferenceV2, "FormulaReferenceV2", internally_tagged("kind"), "exact_cell", "rid_range", "whole_column",
              "template_cell", "template_range", "structural")

// ---------------------------------------------------------------------------------------------
// Expressions

struct FormulaTypedExprV2;
struct ExprLiteral {
    FormulaLiteralV2 literal;
    friend bool operator==(const ExprLiteral&, const ExprLiteral&) = default;
};
struct ExprReference {
    FormulaReferenceV2 reference;
    friend bool operator==(const ExprReference&, const ExprReference&) = default;
};
struct ExprReferenceSet {
    std::vector<FormulaReferenceV2> references;
    friend bool operator==(const ExprReferenceSet&, const ExprReferenceSet&) = default;
};
struct ExprUnary {
    std::string op;
    Box<FormulaTypedExprV2> expr;
    friend bool operator==(const ExprUnary&, const ExprUnary&);
};
struct ExprBinary {
    std::string op;
    Box<FormulaTypedExprV2> left;
    Box<FormulaTypedExprV2> right;
    friend bool operator==(const ExprBinary&, const ExprBinary&);
};
struct ExprFunction {
    std::string name;
    std::vector<FormulaTypedExprV2> args;
    friend bool operator==(const ExprFunction&, const ExprFunction&);
};
struct ExprArray {
    std::vector<std::vector<FormulaTypedExprV2>> rows;
    friend bool operator==(const ExprArray&, const ExprArray&);
};

struct FormulaTypedExprV2 : std::variant<ExprLiteral, ExprReference, ExprReferenceSet, ExprUnary, ExprBinary, ExprFunction, ExprArray> {
    using variant::variant;
};
inline bool operator==(const ExprUnary& a, const ExprUnary& b) { return a.op == b.op && a.expr == b.expr; }
inline bool operator==(const ExprBinary& a, const ExprBinary& b) { return a.op == b.op && a.left == b.left && a.right == b.right; }
inline bool operator==(const ExprFunction& a, const ExprFunction& b) { return a.name == b.name && a.args == b.args; }
inline bool operator==(const ExprArray& a, const ExprArray& b) { return a.rows == b.rows; }

KORVANE_RECORD_DECL(ExprLiteral);
KORVANE_RECORD_DECL(ExprReference);
KORVANE_RECORD_DECL(ExprReferenceSet);
KORVANE_RECORD_DECL(ExprUnary);
KORVANE_RECORD_DECL(ExprBinary);
KORVANE_RECORD_DECL(ExprFunction);
KORVANE_RECORD_DECL(ExprArray);
KORVANE_UNION(FormulaTypedExprV2, "FormulaTypedExprV2", internally_tagged("kind"), "literal", "reference", "reference_set", "unary",
              "binary", "function", "array")

// ---------------------------------------------------------------------------------------------
// Rendering

struct FormulaRenderError {
    std::string code;     // "formula_reference" or "formula_target"
    std::string message;
    friend bool operator==(const FormulaRenderError&, const FormulaRenderError&) = default;
};
template <class T>
using RenderResult = std::expected<T, FormulaRenderError>;

struct FormulaRenderContext {
    // The row a template is rendered for.
    std::optional<std::int64_t> target_rid;
    // The 1-based row number of an active row id in the current display order; nothing when the row
    // is not active.
    std::function<std::optional<std::int64_t>(std::int64_t rid)> row_number;
    // The current columns: stable id to display name.
    std::map<std::string, std::string> visible_columns;
};

struct RenderedExpr {
    std::string text;
    int precedence = 8;
};

// How tightly an infix operator binds: "^" 5, "*" "/" 4, "+" "-" 3, "&" 2, any other text 1.
int binary_precedence(std::string_view op);

std::string render_formula_literal(const FormulaLiteralV2& lit);
RenderResult<std::string> render_formula_reference(const FormulaReferenceV2& ref, const FormulaRenderContext& ctx);
RenderResult<RenderedExpr> render_formula_expr(const FormulaTypedExprV2& expr, const FormulaRenderContext& ctx);
// "=" and the expression's text.
RenderResult<std::string> render_formula_a1(const FormulaTypedExprV2& expr, const FormulaRenderContext& ctx);

}  // namespace korvane::browse

template <class T>
struct korvane::platform::records::Codec<korvane::browse::Box<T>> {
    static ReadResult<void> read(Source& s, korvane::browse::Box<T>& out, const Hints& h) { return Codec<T>::read(s, *out, h); }
    static void write(Sink& k, const korvane::browse::Box<T>& v) { Codec<T>::write(k, *v); }
};
