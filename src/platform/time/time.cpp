#include "platform/time/time.hpp"

#include <fmt/format.h>

namespace korvane::platform::time {
namespace {

// Calendar fields and the nanoseconds into the second; floor division keeps instants before
// 1970 on the right day.
struct Fields {
    int year;
    unsigned month, day;
    long long hour, minute, second, nanos;
};

Fields fields(Instant t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const auto into_day = t - day;
    const auto secs = floor<seconds>(into_day);
    return Fields{static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()),
                  secs.count() / 3600,
                  secs.count() / 60 % 60,
                  secs.count() % 60,
                  (into_day - secs).count()};
}

}  // namespace

Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string rfc3339(Instant t, int fraction_digits) {
    const Fields f = fields(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
    if (fraction_digits > 0) {
        const int digits = fraction_digits > 9 ? 9 : fraction_digits;
        long long frac = f.nanos;
        for (int i = digits; i < 9; ++i) frac /= 10;
        out += fmt::format(".{:0{}}", frac, digits);
    }
    out += 'Z';
    return out;
}

std::string date(Instant t) {
    const Fields f = fields(t);
    return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

std::string compact(Instant t) {
    const Fields f = fields(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string time_of_day_ms(Instant t) {
    const Fields f = fields(t);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", f.hour, f.minute, f.second, f.nanos / 1000000);
}

}  // namespace korvane::platform::time
