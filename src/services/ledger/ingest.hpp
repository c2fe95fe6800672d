// Event admission: each posted event is checked in a fixed order, its time read and normalised to
// integer milliseconds, its partition and bucket worked out, and it is appended to one buffer slot
// per partition layout; rejects go to the quarantine with a reason code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/json.hpp"
#include "platform/records/record.hpp"
#include "services/ledger/config.hpp"

namespace korvane::ledger {

struct IncomingEvent {
    std::string raw;
    platform::json::Value value;
};

struct IngestResponse {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
};
KORVANE_RECORD(IngestResponse, "IngestResponse", skip_unknown,
    KV_FIELD(IngestResponse, accepted),
    KV_FIELD(IngestResponse, rejected))

// What an event's timestamp value gives: no time, a time in milliseconds, or an error text.
struct NoTimestamp {
    friend bool operator==(NoTimestamp, NoTimestamp) = default;
};
using TimestampOutcome = std::variant<NoTimestamp, std::int64_t, std::string>;

// `value` is the event's value under its timestamp field, null when absent.
TimestampOutcome parse_event_timestamp(const platform::json::Value* value);

// The `date` partition value of `ms` under `period`: "%Y-%m-%d", "…T%H", "…T%H:%M" or "…T%H:%M:%S".
std::string partition_date_label(const PartitionPeriod& period, std::int64_t ms);

// Reject reason of keys that differ only in case from another key of the same schema; the engine
// would take them for one column.
inline constexpr std::string_view kKeyCaseConflict = "key_case_conflict";

}  // namespace korvane::ledger
