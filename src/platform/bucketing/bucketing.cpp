#include "platform/bucketing/bucketing.hpp"

#include <xxhash.h>

namespace korvane::platform::bucketing {

Result<std::uint32_t> bucket_for_key(std::string_view key, std::uint32_t buckets) {
    if (buckets == 0) return fail("buckets must be > 0");
    // The signed reading is part of the layout: for hashes with the top bit set it gives another
    // bucket than the unsigned remainder unless the count is a power of two.
    auto s = static_cast<std::int64_t>(XXH3_64bits(key.data(), key.size()));
    std::int64_t r = s % static_cast<std::int64_t>(buckets);
    if (r < 0) r += buckets;
    return static_cast<std::uint32_t>(r);
}

}  // namespace korvane::platform::bucketing
