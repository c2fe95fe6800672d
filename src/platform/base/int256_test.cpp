#include "platform/base/int256.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Int256, DecimalTextRoundTripsAtTheLimits) {
    const std::string max = "57896044618658097711785492504343953926634992332820282019728792003956564819967";
    EXPECT_EQ(Int256::max().to_decimal(), max);
    EXPECT_EQ(Int256::min().to_decimal(), "-57896044618658097711785492504343953926634992332820282019728792003956564819968");
    EXPECT_EQ(Int256::from_decimal(max)->to_decimal(), max);
    EXPECT_FALSE(Int256::from_decimal("57896044618658097711785492504343953926634992332820282019728792003956564819968"));
    EXPECT_EQ(Int256::from_decimal("-0007")->to_decimal(), "-7");
    EXPECT_EQ(Int256::from_decimal("-0")->to_decimal(), "0");
    for (const char* bad : {"", "-", "1e3", "1.5", " 1", "0x10"}) EXPECT_FALSE(Int256::from_decimal(bad)) << bad;
}

TEST(Int256, EveryOperationReportsOverflow) {
    EXPECT_FALSE(Int256::max().checked_add(1));
    EXPECT_FALSE(Int256::min().checked_sub(1));
    EXPECT_FALSE(Int256::min().checked_abs());
    EXPECT_FALSE(Int256::min().checked_neg());
    EXPECT_FALSE(Int256::min().checked_div(-1));
    EXPECT_FALSE(Int256(5).checked_div(0));
    EXPECT_FALSE(Int256(5).checked_rem(0));
    EXPECT_FALSE(Int256::max().checked_mul(2));
    EXPECT_TRUE(Int256::pow10(76));
    EXPECT_FALSE(Int256::pow10(77));
    EXPECT_EQ(Int256(-7).checked_div(2)->to_decimal(), "-3");
    EXPECT_EQ(Int256(-7).checked_rem(2)->to_decimal(), "-1");
    EXPECT_EQ(Int256(-3).checked_sub(-5)->to_decimal(), "2");
    EXPECT_EQ(Int256(3).checked_sub(5)->to_decimal(), "-2");
    EXPECT_EQ(Int256(-3).checked_mul(-5)->to_decimal(), "15");
    EXPECT_EQ(Int256::min().checked_add(Int256::max())->to_decimal(), "-1");
    EXPECT_LT(Int256(-3), Int256(2));
    EXPECT_LT(Int256::min(), Int256(-1));
    EXPECT_EQ(Int256(-9).to_i64(), -9);
    EXPECT_FALSE(Int256::from_decimal("9223372036854775808")->to_i64());
    EXPECT_EQ(Int256::from_decimal("-9223372036854775808")->to_i64(), INT64_MIN);
}

}  // namespace
}  // namespace korvane
