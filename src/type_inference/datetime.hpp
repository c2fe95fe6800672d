// Strict readers of the date and time texts that inference recognises. Nothing is guessed: a
// month 13, a day 31 in April or a time 24:00 is no date.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::type_inference {

// Days since 1970-01-01 of a valid proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
bool valid_civil(std::int64_t y, unsigned m, unsigned d);

// "YYYY-MM-DD" as days since the epoch.
std::optional<std::int32_t> parse_iso_date(std::string_view s);

// An instant: whole seconds since the epoch (UTC) and nanoseconds, with the count of fraction digits written.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    unsigned fraction_digits = 0;
    bool has_offset = false;
};

// "YYYY-MM-DD[T ]HH:MM:SS[.f{1,9}][Z|±HH:MM|±HHMM|±HH]"; an offset is applied, so the result is UTC.
std::optional<Instant> parse_timestamp(std::string_view s);

// An RFC 3339 date-time: "T" (or "t") between date and time, a zone designator required.
std::optional<Instant> parse_rfc3339(std::string_view s);

}  // namespace korvane::type_inference
