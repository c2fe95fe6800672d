#include "services/data_profile/descriptive/frequency.hpp"

#include <gtest/gtest.h>

namespace korvane::data_profile::descriptive {
namespace {

using J = nlohmann::json;

J row(std::uint64_t rank, std::optional<std::string> value, std::uint64_t count, std::uint64_t rows, std::uint64_t nulls,
      std::uint64_t distinct, bool truncated = false) {
    J j{{"rank", rank}, {"is_null", !value}, {"truncated", truncated}, {"count", count},
        {"row_count", rows}, {"null_count", nulls}, {"distinct_count", distinct}};
    j["value"] = value ? J(*value) : J(nullptr);
    return j;
}

TEST(Frequency, DecodesCoverageOfEveryObservation) {
    auto empty = frequency::decode(0, 5, {});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->to_json_text(),
              R"({"row_count":0,"null_count":0,"distinct_count":0,"covered_count":0,"remainder_count":0,"top_limit":5,"categories":[]})");
    EXPECT_TRUE(empty->validate(0, 5));

    // Three values and two nulls, all listed.
    auto all = frequency::decode(10, 100, {row(1, "a", 4, 10, 2, 3), row(2, std::nullopt, 2, 10, 2, 3),
                                           row(3, "b", 2, 10, 2, 3), row(4, "c", 2, 10, 2, 3)});
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->categories.size(), 4u);
    EXPECT_EQ(all->remainder_count, 0u);
    EXPECT_TRUE(all->validate(10, 100));

    // Counts 5, 4, 3, 2, 1 with top 3.
    auto top3 = frequency::decode(15, 3, {row(1, "a", 5, 15, 0, 5), row(2, "b", 4, 15, 0, 5), row(3, "c", 3, 15, 0, 5)});
    ASSERT_TRUE(top3) << top3.error().message();
    EXPECT_EQ(top3->covered_count, 12u);
    EXPECT_EQ(top3->remainder_count, 3u);
    auto tampered = *top3;
    tampered.remainder_count = 4;
    EXPECT_EQ(tampered.validate(15, 3).error().message(), "frequency summary differs from counts");

    std::string label(256, 'x');
    EXPECT_TRUE(frequency::decode(2, 5, {row(1, label, 1, 2, 0, 2, true), row(2, label, 1, 2, 0, 2, true)}));
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "ж";
    EXPECT_TRUE(frequency::decode(1, 5, {row(1, wide, 1, 1, 0, 1, true)}));
}

TEST(Frequency, RefusesInconsistentRows) {
    struct Case {
        std::uint64_t rows;
        std::size_t top;
        std::vector<J> in;
        const char* error;
    };
    const Case cases[] = {
        {1, 5, {}, "frequency group coverage mismatch"},
        {2, 5, {row(1, "a", 1, 2, 0, 2), row(2, "a", 1, 2, 0, 2)}, "duplicate complete category label"},
        {1, 5, {row(1, std::string(255, 'x'), 1, 1, 0, 1, true)}, "invalid frequency row"},
        {1, 5, {row(1, std::string(257, 'x'), 1, 1, 0, 1)}, "invalid frequency row"},
        {1, 5, {row(1, std::nullopt, 1, 1, 1, 0, true)}, "invalid frequency row"},
        {3, 5, {row(1, "a", 1, 3, 0, 2), row(2, "b", 2, 3, 0, 2)}, "invalid frequency row"},
        {3, 5, {row(2, "a", 2, 3, 0, 2), row(3, "b", 1, 3, 0, 2)}, "invalid frequency row"},
        {3, 5, {row(1, std::nullopt, 1, 3, 2, 1), row(2, "a", 1, 3, 2, 1)}, "invalid null category"},
        {3, 5, {row(1, "a", 2, 3, 1, 1), row(2, "b", 1, 3, 0, 2)}, "frequency totals differ between categories"},
        {10, 1, {row(1, "a", 7, 10, 4, 2)}, "frequency remainder is inconsistent"},
        {3, 0, {}, "invalid frequency bounds"},
        {3, 1, {row(1, "a", 1, 3, 0, 3), row(2, "b", 1, 3, 0, 3)}, "invalid frequency bounds"},
    };
    for (const auto& c : cases) {
        auto r = frequency::decode(c.rows, c.top, c.in);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    J extra = row(1, "a", 1, 1, 0, 1);
    extra["x"] = 1;
    EXPECT_FALSE(frequency::decode(1, 5, {extra}));
}

}  // namespace
}  // namespace korvane::data_profile::descriptive
