// Key bucketing: where the ledger and the keyvault keep a key. It belongs to the on-disk layout, so the
// hash and the reduction never change. Depends on platform/base and xxHash only.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::platform::bucketing {

// The bucket of `key` among `buckets`: the XXH3-64 hash (seed 0, default secret) read as a signed
// 64-bit number, reduced by the Euclidean remainder. Allocates nothing. Fails only for 0 buckets,
// which the configuration readers already refuse.
Result<std::uint32_t> bucket_for_key(std::string_view key, std::uint32_t buckets);

}  // namespace korvane::platform::bucketing
