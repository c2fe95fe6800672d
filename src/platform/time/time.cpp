#include "platform/time/time.hpp"

#include <fmt/format.h>

#include "platform/env/env.hpp"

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

Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(env::system_env().now()); }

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

std::string stored(Instant t) {
    std::string out = rfc3339(t, 6);
    out.pop_back();
    out += "+00:00";
    return out;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d)) {
        return std::nullopt;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (int i = n; i < 9; ++i) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
            return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    Instant t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos);
    return t - minutes(offset_minutes);
}

}  // namespace korvane::platform::time
