#include "services/browse/core/derived_column.hpp"

#include "services/browse/core/value_contract.hpp"

namespace korvane::browse {

KORVANE_RECORD_IMPL(ArithmeticColumn, "ResearchArithmeticExpression::Column", refuse_unknown, KV_FIELD(ArithmeticColumn, column_id))
KORVANE_RECORD_IMPL(ArithmeticConstant, "ResearchArithmeticExpression::Constant", refuse_unknown, KV_FIELD(ArithmeticConstant, value))
KORVANE_RECORD_IMPL(ArithmeticBinary, "ResearchArithmeticExpression::Binary", refuse_unknown, KV_FIELD_KEY(ArithmeticBinary, op, "operator"),
                    KV_FIELD(ArithmeticBinary, left), KV_FIELD(ArithmeticBinary, right))

namespace {

constexpr int kMaxDepth = 8;
constexpr int kMaxNodes = 63;
constexpr std::size_t kMaxConstantBytes = 256;
constexpr std::size_t kMaxNameChars = 200;

Status walk(const ResearchArithmeticExpression& e, int depth, int& nodes) {
    ++nodes;
    if (depth > kMaxDepth || nodes > kMaxNodes) return fail("arithmetic expression exceeds complexity budget");
    if (const auto* c = std::get_if<ArithmeticColumn>(&e)) {
        if (!is_valid_derived_key(c->column_id)) return fail("invalid arithmetic column ID");
        return {};
    }
    if (const auto* k = std::get_if<ArithmeticConstant>(&e)) {
        if (k->value.size() > kMaxConstantBytes || !canonical_numeric_literal(k->value)) return fail("invalid numeric constant");
        return {};
    }
    const auto& b = std::get<ArithmeticBinary>(e);
    KV_TRY_VOID(walk(*b.left, depth + 1, nodes));
    return walk(*b.right, depth + 1, nodes);
}

bool references_column(const ResearchArithmeticExpression& e) {
    if (std::holds_alternative<ArithmeticColumn>(e)) return true;
    if (const auto* b = std::get_if<ArithmeticBinary>(&e)) return references_column(*b->left) || references_column(*b->right);
    return false;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar values of UTF-8 text (the records reader hands over valid UTF-8 only).
std::u32string scalars(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool valid_name(std::string_view name) {
    const std::u32string cs = scalars(name);
    if (cs.size() > kMaxNameChars) return false;
    bool blank = true;
    for (char32_t c : cs) {
        if (c == 0) return false;
        if (!is_white_space(c)) blank = false;
    }
    return !blank;
}

}  // namespace

bool is_valid_derived_key(std::string_view key) {
    if (key.empty() || key.size() > 128 || key == "." || key == "..") return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Status arithmetic_budget_check(const ResearchArithmeticExpression& expr) {
    int nodes = 0;
    return walk(expr, 0, nodes);
}

Status validate_derived_column(const DerivedColumn& column) {
    if (!is_valid_derived_key(column.column_id)) return fail("invalid derived column ID");
    if (!valid_name(column.name)) return fail("invalid derived column name");
    if (column.arithmetic.division_scale > 18) return fail("division scale must be in 0..18");
    KV_TRY_VOID(arithmetic_budget_check(column.expression));
    if (!references_column(column.expression)) return fail("derived measure must reference a column");
    return {};
}

}  // namespace korvane::browse
