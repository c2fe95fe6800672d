// Time: the UTC text forms the system writes, one formatter per form. Depends on platform/env
// for the clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::time {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Now, from the system Env's clock.
Instant now();

// RFC 3339 in UTC with `fraction_digits` (0..9) digits after the seconds, truncated:
// "2024-02-29T13:05:09Z" (0), "2024-02-29T13:05:09.123456Z" (6).
std::string rfc3339(Instant t, int fraction_digits);

// The calendar date: "2024-02-29".
std::string date(Instant t);

// The compact form of request signatures: "20240229T130509Z".
std::string compact(Instant t);

// The time of day with milliseconds: "13:05:09.123".
std::string time_of_day_ms(Instant t);

// The one stored form of store time columns: microseconds, offset "+00:00", always the same length,
// so SQL compares the texts in time order: "2024-02-29T13:05:09.123456+00:00".
std::string stored(Instant t);

// RFC 3339 with "T", "t" or a blank between date and time, an optional fraction (up to 9 digits) and
// a required offset ("Z", "z" or +hh:mm / -hh:mm), converted to UTC. Nullopt when it does not parse.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace korvane::platform::time
