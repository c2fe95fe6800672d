#include "services/api/identity/records.hpp"

namespace korvane::api::identity {

std::string json_time(Instant t) {
    using namespace std::chrono;
    const auto nanos = (t - floor<seconds>(t)).count();
    const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    return platform::time::rfc3339(t, digits);
}

Result<Timestamp> read_timestamp(const platform::records::Scalar& value) {
    if (value.is_string()) {
        if (auto t = platform::time::parse_rfc3339(value.s)) return Timestamp(*t);
    }
    return fail(ErrorKind::InvalidInput, "invalid RFC 3339 time");
}

platform::json::Value write_timestamp(const Timestamp& t) { return json_time(t.value); }

}  // namespace korvane::api::identity
