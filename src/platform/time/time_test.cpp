#include "platform/time/time.hpp"

#include <gtest/gtest.h>

namespace korvane::platform::time {
namespace {

using std::chrono::nanoseconds;

Instant at(long long ns) { return Instant(nanoseconds(ns)); }

constexpr long long kSec = 1'000'000'000;

TEST(Time, EachFormOfATableOfInstants) {
    struct Case {
        long long ns;
        std::string_view rfc0, rfc3, rfc6, rfc9, date, compact, tod;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000Z",
         "1970-01-01T00:00:00.000000000Z", "1970-01-01", "19700101T000000Z", "00:00:00.000"},
        // One nanosecond before the epoch: the previous day, fraction truncated towards the past.
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999999Z",
         "1969-12-31T23:59:59.999999999Z", "1969-12-31", "19691231T235959Z", "23:59:59.999"},
        // 2024-02-29T13:05:09.123456789Z, a leap day.
        {1709211909 * kSec + 123456789, "2024-02-29T13:05:09Z", "2024-02-29T13:05:09.123Z",
         "2024-02-29T13:05:09.123456Z", "2024-02-29T13:05:09.123456789Z", "2024-02-29", "20240229T130509Z",
         "13:05:09.123"},
        // 2000 is a leap year (divisible by 400).
        {951825600 * kSec, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00.000Z", "2000-02-29T12:00:00.000000Z",
         "2000-02-29T12:00:00.000000000Z", "2000-02-29", "20000229T120000Z", "12:00:00.000"},
        // 1900 is not: the day after 1900-02-28 is 1900-03-01.
        {-2203891200LL * kSec + 5 * kSec, "1900-03-01T00:00:05Z", "1900-03-01T00:00:05.000Z",
         "1900-03-01T00:00:05.000000Z", "1900-03-01T00:00:05.000000000Z", "1900-03-01", "19000301T000005Z",
         "00:00:05.000"},
        // 2100 is not either (divisible by 100): 2100-02-28 is followed by 2100-03-01.
        {4107542400LL * kSec - 1, "2100-02-28T23:59:59Z", "2100-02-28T23:59:59.999Z", "2100-02-28T23:59:59.999999Z",
         "2100-02-28T23:59:59.999999999Z", "2100-02-28", "21000228T235959Z", "23:59:59.999"},
    };
    for (const auto& c : cases) {
        const Instant t = at(c.ns);
        EXPECT_EQ(rfc3339(t, 0), c.rfc0) << c.ns;
        EXPECT_EQ(rfc3339(t, 3), c.rfc3) << c.ns;
        EXPECT_EQ(rfc3339(t, 6), c.rfc6) << c.ns;
        EXPECT_EQ(rfc3339(t, 9), c.rfc9) << c.ns;
        EXPECT_EQ(date(t), c.date) << c.ns;
        EXPECT_EQ(compact(t), c.compact) << c.ns;
        EXPECT_EQ(time_of_day_ms(t), c.tod) << c.ns;
    }
}

}  // namespace
}  // namespace korvane::platform::time

namespace korvane::platform::time {
namespace {

TEST(StoredTime, FixedWidthFormRoundTripsAndSortsAsText) {
    using namespace std::chrono;
    const Instant whole = sys_days(2024y / February / 29) + hours(13) + minutes(5) + seconds(9);
    EXPECT_EQ(stored(whole), "2024-02-29T13:05:09.000000+00:00");
    const Instant later = whole + microseconds(1);
    EXPECT_LT(stored(whole), stored(later));
    EXPECT_EQ(parse_rfc3339(stored(later)), later);
}

TEST(StoredTime, ParsesOffsetsSeparatorsAndRefusesTheRest) {
    using namespace std::chrono;
    const Instant base = sys_days(2024y / January / 1) + hours(10);
    struct Case {
        const char* text;
        std::optional<Instant> want;
    };
    const Case cases[] = {
        {"2024-01-01T10:00:00Z", base},
        {"2024-01-01t10:00:00z", base},
        {"2024-01-01 10:00:00+00:00", base},
        {"2024-01-01T12:30:00+02:30", base},
        {"2024-01-01T09:00:00-01:00", base},
        {"2024-01-01T10:00:00.5Z", base + milliseconds(500)},
        {"2024-01-01T10:00:00.123456789Z", base + nanoseconds(123456789)},
        {"2024-01-01T10:00:00", std::nullopt},        // no offset
        {"2024-02-30T10:00:00Z", std::nullopt},       // no such day
        {"2024-01-01T10:00:00.Z", std::nullopt},
        {"2024-01-01T10:00:00Zx", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korvane::platform::time
