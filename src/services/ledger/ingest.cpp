#include "services/ledger/ingest.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"
#include "platform/bucketing/bucketing.hpp"
#include "services/ledger/sink.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

namespace async = platform::async;
namespace asio = boost::asio;
using platform::json::Value;

namespace {

constexpr std::string_view kIngestTarget = "korvane::services::ledger::ingest";

// Length of a Unicode White_Space character at the start of `s`, 0 for none.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
    for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                 "\xE2\x81\x9F", "\xE3\x80\x80"})
        if (auto n = is(seq)) return n;
    if (s.size() >= 3 && s.starts_with("\xE2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8A)
        return 3;
    return 0;
}

std::size_t space_at_back(std::string_view s) {
    for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n)
        if (space_at_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (auto n = space_at_front(s)) s.remove_prefix(n);
    while (auto n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

std::optional<std::int64_t> signed_digits(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (neg) {
        if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

std::optional<int> fixed_digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// An RFC 3339 date-time in milliseconds since the epoch, the fraction truncated.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    auto y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
    if (!y || !mo || !d || s.size() < 19 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), sec = fixed_digits(s, 17, 2);
    if (!h || !mi || !sec || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (*h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                    std::chrono::day(static_cast<unsigned>(*d))};
    if (!ymd.ok()) return std::nullopt;
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i, n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (n < 3) ms = ms * 10 + (s[i] - '0');
            ++n;
            ++i;
        }
        if (i == start) return std::nullopt;
        for (; n < 3; ++n) ms *= 10;
    }
    std::int64_t offset_secs = 0;
    std::string_view zone = s.substr(i);
    if (zone == "Z" || zone == "z") {
    } else {
        int sign = 0;
        if (zone.starts_with("+")) sign = 1, zone.remove_prefix(1);
        else if (zone.starts_with("-")) sign = -1, zone.remove_prefix(1);
        else if (zone.starts_with("\xE2\x88\x92")) sign = -1, zone.remove_prefix(3);
        else return std::nullopt;
        auto oh = fixed_digits(zone, 0, 2), om = fixed_digits(zone, 3, 2);
        if (zone.size() != 5 || zone[2] != ':' || !oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset_secs = sign * (*oh * 3600 + *om * 60);
    }
    std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
    std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *sec - offset_secs;
    return secs * 1000 + ms;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

TimestampOutcome parse_event_timestamp(const Value* value) {
    if (!value || value->is_null()) return NoTimestamp{};
    if (value->is_number()) {
        if (value->is_number_unsigned()) {
            auto u = value->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::string("timestamp exceeds i64 range");
            return static_cast<std::int64_t>(u);
        }
        if (value->is_number_integer()) return value->get<std::int64_t>();
        return std::string("timestamp must be an integer");
    }
    if (value->is_string()) {
        const auto& raw = value->get_ref<const std::string&>();
        std::string_view t = trim_unicode(raw);
        if (t.empty()) return NoTimestamp{};
        if (auto n = signed_digits(t)) return *n;
        if (auto ms = parse_rfc3339(t)) return *ms;
        return fmt::format("unable to parse timestamp from '{}'", raw);
    }
    return fmt::format("timestamp must be number or string, got {}", json_value_to_text(*value));
}

std::string partition_date_label(const PartitionPeriod& period, std::int64_t ms) {
    std::int64_t unit = 86400;
    switch (period.unit) {
        case PartitionUnit::day: unit = 86400; break;
        case PartitionUnit::hour: unit = 3600; break;
        case PartitionUnit::minute: unit = 60; break;
        case PartitionUnit::second: unit = 1; break;
    }
    std::int64_t len = period.unit == PartitionUnit::day ? 86400 : unit * std::max<std::int64_t>(period.count, 1);
    std::int64_t secs = floor_div(ms, 1000);
    secs = floor_div(secs, len) * len;
    // Beyond the calendar's years the label is the epoch's.
    constexpr std::int64_t kLimit = 32000LL * 366 * 86400;
    if (secs > kLimit || secs < -kLimit) secs = 0;
    std::int64_t days = floor_div(secs, 86400), rest = secs - days * 86400;
    std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
    std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                   static_cast<unsigned>(ymd.day()));
    switch (period.unit) {
        case PartitionUnit::day: return date;
        case PartitionUnit::hour: return fmt::format("{}T{:02}", date, rest / 3600);
        case PartitionUnit::minute: return fmt::format("{}T{:02}:{:02}", date, rest / 3600, rest / 60 % 60);
        case PartitionUnit::second: return fmt::format("{}T{:02}:{:02}:{:02}", date, rest / 3600, rest / 60 % 60, rest % 60);
    }
    return date;
}

std::optional<std::pair<std::string, std::string>> AppState::claim_key_case(const std::string& schema_id, const Value& event) {
    std::lock_guard lk(key_case_mu_);
    auto& known = key_case_[schema_id];
    std::map<std::string, std::string> mine;
    for (const auto& [k, v] : event.items()) {
        std::string low = ascii_lower(k);
        if (auto it = known.find(low); it != known.end() && it->second != k) return std::make_pair(k, it->second);
        if (auto [it, fresh] = mine.emplace(low, k); !fresh) return std::make_pair(k, it->second);
    }
    for (auto& [low, k] : mine) known.emplace(std::move(low), std::move(k));
    return std::nullopt;
}

async::Task<Result<IngestResponse>> AppState::ingest(std::shared_ptr<const LedgerSchema> schema, std::vector<IncomingEvent> events) {
    const LedgerSchema& s = *schema;
    const std::int64_t now = static_cast<std::int64_t>(ledger_now_ms(*env_));
    IngestResponse out;
    std::vector<BufferedRow> rows;
    std::vector<std::string> layouts;
    for (const auto& l : s.partition_layouts) layouts.push_back(layout_dir_name(l));

    for (auto& ev : events) {
        counters.processed.fetch_add(1);
        auto reject = [&](std::string_view reason, const std::string& message, bool with_event) {
            counters.rejected.fetch_add(1);
            quarantine.record_reject(s.id, reason, message, ev.raw, with_event ? &ev.value : nullptr);
            ++out.rejected;
        };
        Value& obj = ev.value;
        if (!obj.is_object()) {
            reject("not_object", "expected JSON object", false);
            continue;
        }
        if (ev.raw.size() > s.max_event_bytes) {
            reject("oversize", fmt::format("event {} bytes exceeds max_event_bytes ({})", ev.raw.size(), s.max_event_bytes), true);
            continue;
        }
        if (obj.contains("date") || obj.contains("bucket")) {
            reject("reserved_field",
                   fmt::format("event contains reserved field `{}` (the storage layout owns `date` and `bucket`)",
                               obj.contains("date") ? "date" : "bucket"),
                   true);
            continue;
        }
        std::vector<std::string_view> missing;
        for (const auto& f : s.required_fields) {
            auto it = obj.find(f);
            if (it == obj.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
                missing.push_back(f);
        }
        if (!missing.empty()) {
            reject("missing_required_fields", fmt::format("missing: {}", fmt::join(missing, ", ")), true);
            continue;
        }
        std::int64_t ts = now;
        {
            auto it = obj.find(s.timestamp_field);
            TimestampOutcome t = parse_event_timestamp(it == obj.end() ? nullptr : &*it);
            if (auto* v = std::get_if<std::int64_t>(&t)) {
                ts = *v;
            } else if (auto* err = std::get_if<std::string>(&t)) {
                if (s.strict_timestamp) {
                    reject("invalid_timestamp", *err, true);
                    continue;
                }
                logging::warn(kIngestTarget, "auto-filling timestamp with now", {{"reason", "invalid_timestamp"}, {"message", *err}});
                counters.ts_fallback_minted.fetch_add(1);
            } else {
                if (s.strict_timestamp) {
                    reject("missing_timestamp",
                           fmt::format("strict_timestamp is true and field '{}' is missing or null", s.timestamp_field), true);
                    continue;
                }
                counters.ts_fallback_minted.fetch_add(1);
            }
        }
        if (auto clash = claim_key_case(s.id, obj)) {
            reject(kKeyCaseConflict,
                   fmt::format("field `{}` differs only in case from field `{}` of schema {}; the stored table cannot "
                               "hold both",
                               clash->first, clash->second, s.id),
                   true);
            continue;
        }
        obj[s.timestamp_field] = ts;
        std::string bucket_text;
        if (auto it = obj.find(s.bucket_field); it != obj.end()) bucket_text = json_value_to_text(*it);
        std::uint32_t bucket = platform::bucketing::bucket_for_key(bucket_text, settings_->num_buckets).value_or(0);
        std::string date = partition_date_label(s.partition_period, ts);
        std::uint64_t bytes = estimate_event_bytes(obj);
        for (std::size_t i = 0; i < layouts.size(); ++i) {
            BufferedRow r;
            r.key = SlotKey{s.id, layouts[i], date, bucket, s.partition_order};
            r.ts = ts;
            r.bytes = bytes;
            r.event = i + 1 == layouts.size() ? std::move(obj) : obj;
            rows.push_back(std::move(r));
        }
        counters.accepted.fetch_add(1);
        ++out.accepted;
    }
    if (rows.empty()) co_return out;

    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto work = [self, rows = std::move(rows)]() mutable -> async::Task<Status> {
        co_return co_await self->buffer.append(std::move(rows));
    };
    auto handle = async::spawn(ex, std::move(work));
    std::optional<Error> failure;
    {
        auto joined = co_await handle.join();
        if (!joined) failure = joined.error().to_error();
        else if (!*joined) failure = joined->error();
    }
    if (failure) {
        // Nothing of this call was buffered: its events are not acknowledged.
        counters.accepted.fetch_sub(out.accepted);
        co_return std::unexpected(std::move(*failure));
    }
    co_return out;
}

}  // namespace korvane::ledger
