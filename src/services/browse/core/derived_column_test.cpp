// The checks of a derived column's definition, in their order.
#include <gtest/gtest.h>

#include "services/browse/core/derived_column.hpp"
#include "services/browse/core/records_test_support.hpp"

namespace korvane::browse {
namespace {

namespace rec = platform::records;
using E = ResearchArithmeticExpression;

E column(std::string id) { return ArithmeticColumn{std::move(id)}; }
E constant(std::string v) { return ArithmeticConstant{std::move(v)}; }
E add(E l, E r) { return ArithmeticBinary{ResearchArithmeticOperator::add, std::move(l), std::move(r)}; }

// A left-leaning chain whose deepest node sits at `depth`.
E chain(int depth) {
    E e = column("x");
    for (int i = 0; i < depth; ++i) e = add(std::move(e), constant("1"));
    return e;
}

// A tree of exactly `n` nodes (n odd), never deeper than 8 for n up to 63.
E balanced(int n) {
    if (n == 1) return column("x");
    const int left = ((n - 1) / 2) | 1;
    return add(balanced(left), balanced(n - 1 - left));
}

std::string check(const E& e) {
    auto r = arithmetic_budget_check(e);
    return r ? "ok" : r.error().message();
}

TEST(DerivedColumn, Budget) {
    EXPECT_EQ(check(chain(8)), "ok");
    EXPECT_EQ(check(chain(9)), "arithmetic expression exceeds complexity budget");
    EXPECT_EQ(check(balanced(63)), "ok");
    EXPECT_EQ(check(add(balanced(63), column("y"))), "arithmetic expression exceeds complexity budget");  // 65 nodes, depth 7
    EXPECT_EQ(check(add(balanced(61), add(column("y"), column("z")))), "arithmetic expression exceeds complexity budget");  // 64
    // The walk reports what it meets first: a bad constant on the left before the depth on the right.
    EXPECT_EQ(check(add(constant("1,5"), chain(9))), "invalid numeric constant");
    EXPECT_EQ(check(add(chain(9), constant("1,5"))), "arithmetic expression exceeds complexity budget");

    struct Leaf {
        E e;
        std::string want;
    } leaves[] = {
        {column(std::string(128, 'k')), "ok"},
        {column(std::string(129, 'k')), "invalid arithmetic column ID"},
        {column(".."), "invalid arithmetic column ID"},
        {column("."), "invalid arithmetic column ID"},
        {column("a.b-c_d"), "ok"},
        {column("a b"), "invalid arithmetic column ID"},
        {column(""), "invalid arithmetic column ID"},
        {constant("1e3"), "ok"},
        {constant(" -0.50 "), "ok"},
        {constant("1,5"), "invalid numeric constant"},
        {constant(""), "invalid numeric constant"},
        {constant(std::string(256, '1')), "invalid numeric constant"},  // numeric, but its canonical form is too long
        {constant(std::string(257, ' ') + "1"), "invalid numeric constant"},
    };
    for (const auto& l : leaves) EXPECT_EQ(check(l.e), l.want) << rec::write_json_record(l.e);
}

TEST(DerivedColumn, Validation) {
    const auto text = [](std::string column_id, std::string name, std::string expression, int scale) {
        return R"({"column_id":")" + column_id + R"(","name":")" + name + R"(","expression":)" + expression +
               R"(,"arithmetic":{"numeric_mode":"exact","division_scale":)" + std::to_string(scale) +
               R"(,"rounding":"half_away_from_zero","zero_division":"null"}})";
    };
    const std::string sum = R"({"kind":"binary","operator":"divide","left":{"kind":"column","column_id":"a"},"right":{"kind":"constant","value":"2"}})";
    const std::string consts = R"({"kind":"binary","operator":"add","left":{"kind":"constant","value":"1"},"right":{"kind":"constant","value":"2"}})";
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {text("d1", "Half", sum, 18), "ok"},
        {text("d1", "Half", sum, 19), "division scale must be in 0..18"},
        {text("d/1", "Half", sum, 2), "invalid derived column ID"},
        {text("d1", "  ", sum, 2), "invalid derived column name"},
        {text("d1", std::string(200, 'x'), sum, 2), "ok"},
        {text("d1", std::string(201, 'x'), sum, 2), "invalid derived column name"},
        {text("d1", "\u00e9" + std::string(199, 'x'), sum, 2), "ok"},  // characters, not bytes
        {text("d1", "a\\u0000b", sum, 2), "invalid derived column name"},
        {text("d1", "Half", consts, 2), "derived measure must reference a column"},
        {text("..", "", consts, 99), "invalid derived column ID"},  // the first failure wins
        {text("d1", "Half", R"({"kind":"column","column_id":"a","extra":1})", 2), "expression: unknown field `extra`, expected `column_id`"},
        {text("d1", "Half", R"({"kind":"binary","operator":"modulo","left":{"kind":"column","column_id":"a"},"right":{"kind":"column","column_id":"b"}})", 2),
         "expression: unknown variant `modulo`, expected one of `add`, `subtract`, `multiply`, `divide`"},
        {R"({"column_id":"d","name":"n","expression":{"kind":"column","column_id":"a"},"arithmetic":{"numeric_mode":"exact","division_scale":256,"rounding":"half_away_from_zero","zero_division":"null"}})",
         "arithmetic.division_scale: invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) {
        auto d = rec::read_json_record<DerivedColumn>(c.in);
        std::string got;
        if (!d) {
            got = testing::without_position(d.error().message());
        } else {
            auto v = validate_derived_column(*d);
            got = v ? "ok" : v.error().message();
        }
        EXPECT_EQ(got, c.want) << c.in;
    }
}

}  // namespace
}  // namespace korvane::browse
