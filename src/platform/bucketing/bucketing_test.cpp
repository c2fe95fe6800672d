#include "platform/bucketing/bucketing.hpp"

#include <gtest/gtest.h>
#include <string>
#include <xxhash.h>

namespace korvane::platform::bucketing {
namespace {

std::uint32_t bucket(std::string_view key, std::uint32_t buckets) {
    auto r = bucket_for_key(key, buckets);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(UINT32_MAX);
}

TEST(BucketForKey, MatchesTheFixedLayout) {
    struct Case {
        std::string_view key;
        std::uint64_t hash;
        std::uint32_t b7, b10, b64, b1000;
    };
    for (const Case& c : {Case{"", 0x2D06800538D394C2, 4, 8, 2, 138}, Case{"a", 0xE6C632B61E964E1F, 6, 3, 31, 103},
                          Case{"abc", 0x78AF5F94892F3950, 2, 4, 16, 104}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(XXH3_64bits(c.key.data(), c.key.size()), c.hash);
        EXPECT_EQ(bucket(c.key, 7), c.b7);
        EXPECT_EQ(bucket(c.key, 10), c.b10);
        EXPECT_EQ(bucket(c.key, 64), c.b64);
        EXPECT_EQ(bucket(c.key, 1000), c.b1000);
    }
}

TEST(BucketForKey, NegativeHashesUseTheSignedRemainder) {
    // The hash of "a" has its top bit set: the unsigned remainders would be 1, 9 and 719.
    EXPECT_EQ(bucket("a", 7), 6u);
    EXPECT_EQ(bucket("a", 10), 3u);
    EXPECT_EQ(bucket("a", 1000), 103u);
}

TEST(BucketForKey, EdgeCounts) {
    for (int i = 0; i < 500; ++i) {
        std::string key = "key-" + std::to_string(i);
        std::uint64_t h = XXH3_64bits(key.data(), key.size());
        EXPECT_EQ(bucket(key, 1), 0u);
        EXPECT_EQ(bucket(key, 4), h % 4) << key;
        EXPECT_EQ(bucket(key, 1u << 31), h % (1u << 31)) << key;
        EXPECT_LT(bucket(key, UINT32_MAX), UINT32_MAX);
    }
    EXPECT_EQ(bucket("", 1), 0u);
}

TEST(BucketForKey, HashesEveryByteOfBinaryKeys) {
    std::string key("\0\xff\x80", 3);
    EXPECT_EQ(bucket(key, 1u << 31), XXH3_64bits(key.data(), 3) & 0x7fffffff);
    EXPECT_NE(bucket(key, 1u << 31), bucket("", 1u << 31));
}

TEST(BucketForKey, ZeroBucketsIsRefused) {
    auto r = bucket_for_key("a", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "buckets must be > 0");
}

}  // namespace
}  // namespace korvane::platform::bucketing
