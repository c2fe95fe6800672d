// The SQL function "xxhash64" and the hash-bucket expression built on it. Export's hash layout and the
// repartition tool share them, and their buckets agree with platform/bucketing's bucket_for_key for a
// single text key: the XXH3-64 hash of the value's text read as signed, Euclidean remainder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/context.hpp"

namespace korvane::platform::sql {

// Makes "xxhash64(x)" callable in this context only: the value's text (any type, through the engine's
// cast to text) hashed with XXH3-64, seed 0, as a signed BIGINT; NULL for NULL.
Status register_xxhash64(QueryContext& ctx);

// The bucket of a row in 0..buckets-1 as SQL text over the key columns: ((xxhash64(key) % n) + n) % n,
// the key being the one column or the columns joined by "|" with NULLs skipped. Names are read as a
// column reference is: unquoted parts fold to lower case, double-quoted parts keep theirs.
// Errors: "no columns provided for hashing" (planning) for an empty list.
Result<std::string> hash_bucket_expr(const std::vector<std::string>& key_columns, std::uint32_t buckets);

// One column name as the engine reads it in an expression, quoted for SQL text.
Result<std::string> column_reference(std::string_view name);

}  // namespace korvane::platform::sql
