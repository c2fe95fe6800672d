// Event log: structured business and service events on their way to the ledger. Records are built
// with EventBuilder and handed to the process-wide facility, which queues them for the emitter.
// Depends on platform only (base, env, logging, async, records, service and, for the emitter, http).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/async/channel.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::event_log {

enum class EventLevel { Info = 0, Warn = 1, Error = 2 };

std::string_view level_text(EventLevel level);

// Size above which a detail draws a warning; it is still sent whole.
inline constexpr std::size_t kDetailWarnBytes = 8192;

struct Event {
    int64_t ts = 0;
    EventLevel level = EventLevel::Info;
    std::string event;
    std::string source;
    std::string host;
    uint32_t pid = 0;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> event_id;
    std::optional<int64_t> service_id;
    std::optional<int64_t> workspace_id;
    std::optional<int64_t> dataset_id;
    std::optional<int64_t> actor_user_id;
    std::optional<std::string> request_id;
    std::optional<std::string> trace_id;
    std::optional<std::string> span_id;
    std::optional<std::string> resource;
    std::optional<std::string> status;
    std::optional<int64_t> duration_ms;
    std::optional<std::string> error_code;
    nlohmann::json extra = nlohmann::json::object();
    std::optional<std::string> target_schema;  // never written

    static Event make(EventLevel level, std::string event, std::string source, std::string host, uint32_t pid,
                      std::string message, std::optional<std::string> detail);
    // Keys come out in ascending byte order, extra columns included.
    nlohmann::json to_json() const;
};

bool is_envelope_name(std::string_view name);
bool is_sensitive_key(std::string_view key);
void redact_sensitive(nlohmann::json& object);

// A new time-ordered (version 7) UUID in its 36-character lowercase form.
std::string new_uuid_v7();

class EventBuilder {
public:
    EventBuilder(EventLevel level, std::string_view event_type, std::string message);
    static EventBuilder info(std::string_view event_type, std::string message) {
        return EventBuilder(EventLevel::Info, event_type, std::move(message));
    }

    EventBuilder detail_str(std::string_view key, std::string_view value) &&;
    EventBuilder detail_string(std::string_view key, std::string value) &&;
    EventBuilder detail_i64(std::string_view key, int64_t value) &&;
    EventBuilder detail_value(std::string_view key, nlohmann::json value) &&;
    EventBuilder column(std::string_view name, int64_t value) &&;
    EventBuilder column_str(std::string_view name, std::string_view value) &&;
    EventBuilder column_string(std::string_view name, std::string value) &&;
    EventBuilder column_value(std::string name, nlohmann::json value) &&;
    EventBuilder status(std::string_view value) &&;
    EventBuilder target_schema(std::string_view schema) &&;
    EventBuilder service_id(int64_t v) &&;
    EventBuilder workspace_id(int64_t v) &&;
    EventBuilder dataset_id(int64_t v) &&;
    EventBuilder actor_user_id(int64_t v) &&;
    EventBuilder duration_ms(int64_t v) &&;
    EventBuilder request_id(std::string v) &&;
    EventBuilder trace_id(std::string v) &&;
    EventBuilder span_id(std::string v) &&;
    EventBuilder resource(std::string v) &&;
    EventBuilder error_code(std::string v) &&;
    EventBuilder quiet(bool v) &&;

    // Stamps, redacts and hands the record to the facility. Never fails, never waits.
    void emit() &&;
    // The record `emit` would hand over (for tests and the bridge).
    Event build() &&;

private:
    EventBuilder put_column(std::string name, nlohmann::json value) &&;

    EventLevel level_;
    std::string event_type_;
    std::string message_;
    std::optional<int64_t> service_id_, workspace_id_, dataset_id_, actor_user_id_, duration_ms_;
    std::optional<std::string> request_id_, trace_id_, span_id_, resource_, status_, error_code_, target_schema_;
    nlohmann::json detail_ = nlohmann::json::object();
    nlohmann::json extra_ = nlohmann::json::object();
    bool quiet_ = false;
};

// ---- The process-wide facility ----

struct ProcessIdentity {
    std::string host;
    uint32_t pid;
};
const ProcessIdentity& process_identity();

enum class EventLogOutput { Both, Ledger, Tracing };

// The facility's effective settings once the configuration and the environment are applied.
struct FacilitySettings {
    bool enabled = false;
    std::string source;
    EventLogOutput output = EventLogOutput::Both;
    bool deliver = false;  // a ledger URL is set and output is not "tracing"
};

// Sets up the process-wide handle once; a second call changes nothing and returns false.
bool install_facility(const FacilitySettings& settings);

void set_event_source(std::string name);
std::string event_source_name();

void emit_event(Event event);
void emit_event_quiet(Event event);
void emit_log_record(EventLevel level, std::string message, std::optional<std::string> detail);

// The id of the HTTP request served by the calling task, if any (kept by platform/logging, which the
// HTTP request log layer sets).
using logging::current_request_id;
using logging::RequestIdScope;

// The record queue: unbounded, first in first out, any number of producers, one consumer. Sending
// never waits; once the receiving end is gone, records sent are dropped.
using RecordSender = platform::async::MpscSender<Event>;
using RecordReceiver = platform::async::MpscReceiver<Event>;
std::pair<RecordSender, RecordReceiver> record_queue();

// Hands the receiving end of the facility's queue to its one consumer: nothing when the facility does
// not deliver to the ledger, or when the end was already taken.
std::optional<RecordReceiver> take_queue_receiver();

// Takes every record queued for delivery so far, while no consumer has taken the queue.
std::deque<Event> drain_queue();
// Whether records are kept for delivery at all.
bool queue_open();

}  // namespace korvane::event_log
