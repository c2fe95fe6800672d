// Helpers shared by the identity store's administration operations; not part of the store's API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/time.hpp"

namespace korvane::api::identity::detail {

using platform::sqlite::Connection;
using platform::time::Instant;

// Ages and leases beyond this are clamped: the nanosecond clock spans only about 292 years either side
// of 1970, and no stored time lies that far back.
inline constexpr std::int64_t kMaxAgeDays = 100'000;

// Stored time text read back; text that does not parse reads as `fallback` (the time of the read).
std::optional<Instant> read_opt_time(const std::optional<std::string>& text, Instant fallback);

// Unicode White_Space trimmed from both ends.
std::string trimmed(std::string_view text);

// Equal ignoring ASCII letter case only.
bool ascii_iequal(std::string_view a, std::string_view b);

// Retires the waiting mail of one invitation (queued, retry, sending) with `reason`.
Status retire_invitation_mail(Connection& c, std::int64_t invitation_id, std::string_view now,
                              std::string_view reason);

}  // namespace korvane::api::identity::detail
