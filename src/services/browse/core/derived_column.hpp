// The definition of a derived column of research preparation (bounded arithmetic over other columns
// by stable id) and the checks it passes before it is compiled. The checks read no data.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"
#include "services/browse/core/formula_records.hpp"

namespace korvane::browse {

enum class ResearchArithmeticOperator { add, subtract, multiply, divide };
KORVANE_ENUM(ResearchArithmeticOperator, "ResearchArithmeticOperator", "add", "subtract", "multiply", "divide")

struct ResearchArithmeticExpression;
struct ArithmeticColumn {
    std::string column_id;
    friend bool operator==(const ArithmeticColumn&, const ArithmeticColumn&) = default;
};
struct ArithmeticConstant {
    std::string value;
    friend bool operator==(const ArithmeticConstant&, const ArithmeticConstant&) = default;
};
struct ArithmeticBinary {
    ResearchArithmeticOperator op = ResearchArithmeticOperator::add;
    Box<ResearchArithmeticExpression> left;
    Box<ResearchArithmeticExpression> right;
    friend bool operator==(const ArithmeticBinary&, const ArithmeticBinary&);
};
struct ResearchArithmeticExpression : std::variant<ArithmeticColumn, ArithmeticConstant, ArithmeticBinary> {
    using variant::variant;
};
inline bool operator==(const ArithmeticBinary& a, const ArithmeticBinary& b) {
    return a.op == b.op && a.left == b.left && a.right == b.right;
}
KORVANE_RECORD_DECL(ArithmeticColumn);
KORVANE_RECORD_DECL(ArithmeticConstant);
KORVANE_RECORD_DECL(ArithmeticBinary);
KORVANE_UNION(ResearchArithmeticExpression, "ResearchArithmeticExpression", internally_tagged("kind"), "column", "constant", "binary")

enum class NumericMode { exact, float64 };
KORVANE_ENUM(NumericMode, "NumericMode", "exact", "float64")
enum class ArithmeticRounding { half_away_from_zero };
KORVANE_ENUM(ArithmeticRounding, "ArithmeticRounding", "half_away_from_zero")
enum class ZeroDivision { reject, null };
KORVANE_ENUM(ZeroDivision, "ZeroDivision", "reject", "null")

struct ArithmeticOptions {
    NumericMode numeric_mode = NumericMode::exact;
    std::uint8_t division_scale = 0;
    ArithmeticRounding rounding = ArithmeticRounding::half_away_from_zero;
    ZeroDivision zero_division = ZeroDivision::reject;
    friend bool operator==(const ArithmeticOptions&, const ArithmeticOptions&) = default;
};
KORVANE_RECORD(ArithmeticOptions, "ArithmeticOptions", refuse_unknown,
    KV_FIELD(ArithmeticOptions, numeric_mode), KV_FIELD(ArithmeticOptions, division_scale), KV_FIELD(ArithmeticOptions, rounding),
    KV_FIELD(ArithmeticOptions, zero_division))

struct DerivedColumn {
    std::string column_id;
    std::string name;
    ResearchArithmeticExpression expression;
    ArithmeticOptions arithmetic;
    friend bool operator==(const DerivedColumn&, const DerivedColumn&) = default;
};
KORVANE_RECORD(DerivedColumn, "DerivedColumn", refuse_unknown,
    KV_FIELD(DerivedColumn, column_id), KV_FIELD(DerivedColumn, name), KV_FIELD(DerivedColumn, expression),
    KV_FIELD(DerivedColumn, arithmetic))

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", and neither "." nor "..".
bool is_valid_derived_key(std::string_view key);

// The tree's complexity budget (depth at most 8, at most 63 nodes), column ids and constants, walked
// depth first, left before right, stopping at the first failure.
Status arithmetic_budget_check(const ResearchArithmeticExpression& expr);

// Id, name, division scale, tree, then the rule that at least one column is referenced.
Status validate_derived_column(const DerivedColumn& column);

}  // namespace korvane::browse
