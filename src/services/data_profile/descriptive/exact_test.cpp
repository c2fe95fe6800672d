#include "services/data_profile/descriptive/exact.hpp"

#include <gtest/gtest.h>

namespace korvane::data_profile::descriptive {
namespace {

std::string zeros(std::size_t n) { return std::string(n, '0'); }

TEST(ExactRatios, RenderTheirDecimalExpansion) {
    struct Case {
        Result<RationalDecimal> got;
        const char* numerator;
        std::uint64_t denominator;
        std::string display;
        DisplayPrecision precision;
    };
    const auto T = DisplayPrecision::TruncatedDecimal, E = DisplayPrecision::ExactDecimal;
    Case cases[] = {
        {exact::mean("36028797018963972.10", 4, 2), "3602879701896397210", 4, "9007199254740993.025", E},
        {exact::mean("1", 3, 0), "1", 3, "0.333333333333", T},
        {exact::mean("-2", 3, 0), "-2", 3, "-0.666666666666", T},
        {exact::mean("0." + zeros(67) + "1", 3, 68), "1", 3, "0." + zeros(68) + "333333333333", T},
        {exact::quartile("9007199254740993.02", "9007199254740993.03", 4, 2, 2), "3602879701896397210", 4, "9007199254740993.025", E},
        {exact::quartile("9007199254740993.01", "9007199254740993.02", 4, 1, 2), "3602879701896397207", 4, "9007199254740993.0175", E},
        {exact::quartile("-1", "0", 4, 1, 0), "-1", 4, "-0.25", E},
        {exact::quartile("7", "7", 1, 3, 0), "28", 4, "7", E},
        {exact::mean("12.50", 1, 2), "1250", 1, "12.5", E},
        {exact::bin_edge("7", "7", 20, 20, 0), "140", 20, "7", E},
        {exact::bin_edge("0", "1", 1, 3, 0), "1", 3, "0.333333333333", T},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.got) << c.display << ": " << c.got.error().message();
        EXPECT_EQ(c.got->numerator, c.numerator) << c.display;
        EXPECT_EQ(c.got->denominator, c.denominator) << c.display;
        EXPECT_EQ(c.got->display, c.display);
        EXPECT_EQ(c.got->display_precision, c.precision) << c.display;
        EXPECT_TRUE(c.got->validate()) << c.display;
    }
}

TEST(ExactRatios, RefuseWhatIsNotExact) {
    struct Case {
        Status got;
        const char* message;
    };
    auto st = [](auto r) -> Status { return r ? Status{} : Status(std::unexpected(r.error())); };
    const Case cases[] = {
        {st(exact::mean("", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean("NaN", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean("1e20", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean("+3", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean("1.234", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean("1.2.3", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean(".5", 1, 2)), "invalid lossless decimal"},
        {st(exact::mean("1", 0, 2)), "invalid descriptive ratio"},
        {st(exact::mean("1", 10'000'001, 2)), "invalid descriptive ratio"},
        {st(exact::mean("1", 1, 69)), "decimal exceeds supported precision"},
        {st(exact::mean(std::string(78, '9'), 1, 0)), "decimal coefficient exceeds 256 bits"},
        {st(exact::quartile("2", "1", 4, 1, 0)), "quantile endpoints are inverted"},
        {st(exact::quartile("1", "2", 0, 1, 0)), "invalid quantile rank"},
        {st(exact::quartile("1", "2", 5, 2, 0)), "integral quantile rank has different endpoints"},
        {st(exact::bin_edge("2", "1", 0, 3, 0)), "histogram endpoints are inverted"},
        {st(exact::bin_edge("0", "1", 4, 3, 0)), "invalid histogram edge"},
        {st(exact::bucket("5", "0", "1", 3, 0)), "value outside histogram range"},
        {st(exact::bucket("0", "0", "1", 101, 0)), "invalid bin count"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.message;
        EXPECT_EQ(c.got.error().message(), c.message);
    }
    EXPECT_TRUE(exact::quartile("1", "2", 4, 2, 0));
}

TEST(ExactBuckets, AssignByCrossMultiplication) {
    EXPECT_EQ(exact::bucket("1.00", "0.00", "1.00", 7, 2).value(), 6u);
    EXPECT_EQ(exact::bucket("3", "3", "3", 7, 0).value(), 0u);
    EXPECT_EQ(exact::bucket("0.49", "0.00", "1.00", 2, 2).value(), 0u);
    EXPECT_EQ(exact::bucket("0.50", "0.00", "1.00", 2, 2).value(), 1u);
    EXPECT_EQ(exact::bucket("9", "0", "10", 20, 0).value(), 18u);
}

TEST(StoredRatios, MustMatchTheirRendering) {
    auto r = exact::mean("1", 3, 0).value();
    r.display = "0.34";
    EXPECT_EQ(r.validate().error().message(), "decimal display differs from its exact ratio");
    r = exact::mean("1", 3, 0).value();
    r.numerator = "+1";
    EXPECT_EQ(r.validate().error().message(), "decimal display differs from its exact ratio");
    r.numerator = std::string(81, '1');
    EXPECT_EQ(r.validate().error().message(), "ratio numerator is too long");
    r.numerator = "x";
    EXPECT_EQ(r.validate().error().message(), "invalid ratio numerator");
}

TEST(Numbers, TextFloatsAndJsonForms) {
    EXPECT_EQ(Number::text("inf", std::nullopt, true)->kind(), Number::Kind::Undefined);
    EXPECT_EQ(Number::text("inf", std::nullopt, false).error().message(), "non-finite numeric endpoint");
    EXPECT_EQ(Number::text("-0", std::nullopt, false)->to_json_text(), R"({"precision":"float64","value":0.0})");
    EXPECT_EQ(Number::text("abc", std::nullopt, false).error().message(), "invalid floating value");
    EXPECT_EQ(Number::text(std::string(161, '1'), std::nullopt, false).error().message(), "numeric text exceeds budget");
    auto exact = Number::text("12.50", 2, false).value();
    const std::string text =
        R"({"precision":"exact_decimal","value":{"numerator":"1250","denominator":1,"scale":2,"display":"12.5","display_precision":"exact_decimal"}})";
    EXPECT_EQ(exact.to_json_text(), text);
    EXPECT_EQ(Number::from_json(nlohmann::json::parse(text)).value(), exact);
    EXPECT_EQ(Number::undefined(UndefinedReason::TooFewValues).to_json_text(), R"({"precision":"undefined","reason":"too_few_values"})");
    for (const char* bad : {R"({"precision":"exact","value":1})", R"({"precision":"float64","value":1,"x":2})",
                            R"({"precision":"undefined"})", R"({"value":1})"})
        EXPECT_FALSE(Number::from_json(nlohmann::json::parse(bad))) << bad;
    EXPECT_EQ(Number::floating(INFINITY).reason(), UndefinedReason::FloatingPointOverflow);
}

}  // namespace
}  // namespace korvane::data_profile::descriptive
