#include "event_log/event_log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/base/once_cell.hpp"
#include "platform/env/env.hpp"
#include "platform/json/json.hpp"
#include "platform/logging/logging.hpp"
#include "platform/records/record.hpp"

namespace korvane::event_log {

KORVANE_ENUM(EventLevel, "EventLevel", "info", "warn", "error")

// The envelope as peers read it: fields declared in ascending byte order, because extra columns are
// merged in among them and the whole object is written sorted.
KORVANE_RECORD(Event, "Event", skip_unknown,
    field("actor_user_id", &Event::actor_user_id, skip_if_absent),
    field("dataset_id", &Event::dataset_id, skip_if_absent),
    field("detail", &Event::detail, skip_if_absent),
    field("duration_ms", &Event::duration_ms, skip_if_absent),
    field("error_code", &Event::error_code, skip_if_absent),
    field("event", &Event::event),
    field("event_id", &Event::event_id, skip_if_absent),
    field("host", &Event::host),
    field("level", &Event::level),
    field("message", &Event::message),
    field("pid", &Event::pid),
    field("request_id", &Event::request_id, skip_if_absent),
    field("resource", &Event::resource, skip_if_absent),
    field("service_id", &Event::service_id, skip_if_absent),
    field("source", &Event::source),
    field("span_id", &Event::span_id, skip_if_absent),
    field("status", &Event::status, skip_if_absent),
    field("trace_id", &Event::trace_id, skip_if_absent),
    field("ts", &Event::ts),
    field("workspace_id", &Event::workspace_id, skip_if_absent))
namespace {

constexpr std::string_view kTarget = "event_log";

constexpr std::array<std::string_view, 20> kEnvelope = {
    "ts",         "level",        "event",      "source",     "host",     "pid",      "message",
    "detail",     "event_id",     "service_id", "workspace_id", "dataset_id", "actor_user_id",
    "request_id", "trace_id",     "span_id",    "resource",   "status",   "duration_ms", "error_code"};

constexpr std::array<std::string_view, 13> kSensitive = {
    "password",   "passwd",     "secret",      "token",       "api_key",        "apikey",       "access_key",
    "secret_key", "private_key", "signing_key", "encryption_key", "authorization", "cookie"};

int64_t now_ms() {
    using namespace std::chrono;
    return platform::env::unix_millis(platform::env::system_env());
}

struct Handle {
    std::string source;
    bool mirror;
    // Sending needs no change to the sender itself, only to the state it shares with the receiver.
    mutable std::optional<RecordSender> sender;
};

OnceCell<Handle>& handle_cell() {
    static OnceCell<Handle> cell;
    return cell;
}

OnceCell<std::string>& source_cell() {
    static OnceCell<std::string> cell;
    return cell;
}

// The receiving end waits here until its consumer takes it.
struct ReceiverSlot {
    std::mutex mutex;
    std::optional<RecordReceiver> receiver;
};

ReceiverSlot& receiver_slot() {
    static ReceiverSlot slot;
    return slot;
}


logging::Level log_level(EventLevel level) {
    switch (level) {
        case EventLevel::Warn: return logging::Level::Warn;
        case EventLevel::Error: return logging::Level::Error;
        default: return logging::Level::Info;
    }
}

void enqueue(const Handle& h, Event event) {
    if (h.sender) (void)h.sender->try_send(std::move(event));
}

}  // namespace

std::string_view level_text(EventLevel level) {
    switch (level) {
        case EventLevel::Info: return "info";
        case EventLevel::Warn: return "warn";
        case EventLevel::Error: return "error";
    }
    return "info";
}

Event Event::make(EventLevel level, std::string event, std::string source, std::string host, uint32_t pid,
                  std::string message, std::optional<std::string> detail) {
    Event e;
    e.ts = now_ms();
    e.level = level;
    e.event = std::move(event);
    e.source = std::move(source);
    e.host = std::move(host);
    e.pid = pid;
    e.message = std::move(message);
    e.detail = std::move(detail);
    return e;
}

nlohmann::json Event::to_json() const {
    nlohmann::json j = platform::records::record_to_value(*this);
    for (const auto& [k, v] : extra.items()) j[k] = v;
    return j;
}

bool is_envelope_name(std::string_view name) {
    for (auto n : kEnvelope)
        if (n == name) return true;
    return false;
}

bool is_sensitive_key(std::string_view key) {
    std::string k(key);
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (k.size() > 3 && (k.ends_with("_env") || k.ends_with("_ref"))) return false;
    if (k.size() > 5 && k.ends_with("tokens")) return false;
    for (auto s : kSensitive) {
        if (k == s) return true;
        if (k.size() > s.size() && k.ends_with(s) && k[k.size() - s.size() - 1] == '_') return true;
    }
    return false;
}

namespace {
void redact_value(nlohmann::json& v);

void redact_object(nlohmann::json& object) {
    for (auto& [key, value] : object.items()) {
        if (is_sensitive_key(key) && value.is_string() && !value.get_ref<const std::string&>().empty())
            value = "__redacted__";
        else
            redact_value(value);
    }
}

void redact_value(nlohmann::json& v) {
    if (v.is_object()) redact_object(v);
    else if (v.is_array())
        for (auto& e : v) redact_value(e);
}
}  // namespace

void redact_sensitive(nlohmann::json& object) {
    if (object.is_object()) redact_object(object);
}

std::string new_uuid_v7() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t ms = static_cast<uint64_t>(now_ms());
    uint64_t r1, r2;
    {
        std::lock_guard lock(m);
        r1 = rng();
        r2 = rng();
    }
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    for (int i = 6; i < 16; ++i) b[i] = static_cast<uint8_t>((i < 14 ? r1 : r2) >> (8 * (i % 8)));
    b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));
    b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0xF];
    }
    return out;
}

// ---- EventBuilder ----

EventBuilder::EventBuilder(EventLevel level, std::string_view event_type, std::string message)
    : level_(level), event_type_(event_type), message_(std::move(message)) {}

#define KV_SETTER(name, type, member)                 \
    EventBuilder EventBuilder::name(type v) && {      \
        member = std::move(v);                        \
        return std::move(*this);                      \
    }
KV_SETTER(service_id, int64_t, service_id_)
KV_SETTER(workspace_id, int64_t, workspace_id_)
KV_SETTER(dataset_id, int64_t, dataset_id_)
KV_SETTER(actor_user_id, int64_t, actor_user_id_)
KV_SETTER(duration_ms, int64_t, duration_ms_)
KV_SETTER(request_id, std::string, request_id_)
KV_SETTER(trace_id, std::string, trace_id_)
KV_SETTER(span_id, std::string, span_id_)
KV_SETTER(resource, std::string, resource_)
KV_SETTER(error_code, std::string, error_code_)
KV_SETTER(quiet, bool, quiet_)
#undef KV_SETTER

EventBuilder EventBuilder::status(std::string_view v) && {
    status_ = std::string(v);
    return std::move(*this);
}
EventBuilder EventBuilder::target_schema(std::string_view v) && {
    target_schema_ = std::string(v);
    return std::move(*this);
}
EventBuilder EventBuilder::detail_str(std::string_view key, std::string_view value) && {
    return std::move(*this).detail_value(key, std::string(value));
}
EventBuilder EventBuilder::detail_string(std::string_view key, std::string value) && {
    return std::move(*this).detail_value(key, std::move(value));
}
EventBuilder EventBuilder::detail_i64(std::string_view key, int64_t value) && {
    return std::move(*this).detail_value(key, value);
}
EventBuilder EventBuilder::detail_value(std::string_view key, nlohmann::json value) && {
    detail_[std::string(key)] = std::move(value);
    return std::move(*this);
}
EventBuilder EventBuilder::column(std::string_view name, int64_t value) && {
    return std::move(*this).put_column(std::string(name), value);
}
EventBuilder EventBuilder::column_str(std::string_view name, std::string_view value) && {
    return std::move(*this).put_column(std::string(name), std::string(value));
}
EventBuilder EventBuilder::column_string(std::string_view name, std::string value) && {
    return std::move(*this).put_column(std::string(name), std::move(value));
}
EventBuilder EventBuilder::column_value(std::string name, nlohmann::json value) && {
    return std::move(*this).put_column(std::move(name), std::move(value));
}

EventBuilder EventBuilder::put_column(std::string name, nlohmann::json value) && {
    if (is_envelope_name(name)) {
        logging::warn(kTarget, "column() refuses envelope field names; value recorded under detail instead",
                      {{"key", name}});
        detail_[name] = std::move(value);
    } else {
        extra_[name] = std::move(value);
    }
    return std::move(*this);
}

Event EventBuilder::build() && {
    const auto& id = process_identity();
    redact_sensitive(detail_);
    redact_sensitive(extra_);
    std::optional<std::string> detail_text;
    if (!detail_.empty()) {
        detail_text = platform::json::to_text(detail_, platform::json::BadUtf8::replace);
        if (detail_text->size() > kDetailWarnBytes)
            logging::warn(kTarget,
                          fmt::format("event detail exceeds {}B \u2014 reference large payloads via .artifact(path, "
                                      "sha256, bytes) instead of inlining",
                                      kDetailWarnBytes),
                          {{"event", event_type_}, {"detail_bytes", detail_text->size()}});
    }
    Event e = Event::make(level_, std::move(event_type_), event_source_name(), id.host, id.pid, std::move(message_),
                          std::move(detail_text));
    e.event_id = new_uuid_v7();
    e.service_id = service_id_;
    e.workspace_id = workspace_id_;
    e.dataset_id = dataset_id_;
    e.actor_user_id = actor_user_id_;
    e.trace_id = std::move(trace_id_);
    e.span_id = std::move(span_id_);
    e.resource = std::move(resource_);
    e.status = std::move(status_);
    e.duration_ms = duration_ms_;
    e.error_code = std::move(error_code_);
    e.extra = std::move(extra_);
    e.target_schema = std::move(target_schema_);
    e.request_id = request_id_ ? std::move(request_id_) : current_request_id();
    return e;
}

void EventBuilder::emit() && {
    bool quiet = quiet_;
    Event e = std::move(*this).build();
    if (quiet) emit_event_quiet(std::move(e));
    else emit_event(std::move(e));
}

// ---- Facility ----

const ProcessIdentity& process_identity() {
    static const ProcessIdentity id = [] {
        char buf[256] = {};
        std::string host = gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? std::string(buf) : "unknown";
        return ProcessIdentity{host, static_cast<uint32_t>(platform::env::system_env().pid())};
    }();
    return id;
}

std::pair<RecordSender, RecordReceiver> record_queue() {
    return platform::async::mpsc<Event>(platform::async::Semaphore::max_permits);
}

bool install_facility(const FacilitySettings& s) {
    if (!s.enabled) return false;
    std::optional<RecordSender> sender;
    std::optional<RecordReceiver> receiver;
    if (s.deliver) {
        auto [tx, rx] = record_queue();
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
    }
    if (!handle_cell().set(Handle{s.source, s.output != EventLogOutput::Ledger, std::move(sender)})) return false;
    if (receiver) {
        std::lock_guard lock(receiver_slot().mutex);
        receiver_slot().receiver = std::move(receiver);
    }
    return true;
}

void set_event_source(std::string name) { source_cell().set(std::move(name)); }

std::string event_source_name() {
    if (const std::string* s = source_cell().get()) return *s;
    if (const Handle* h = handle_cell().get()) return h->source;
    return "korvane";
}

void emit_event(Event event) {
    const Handle* h = handle_cell().get();
    if (!h) return;
    if (h->mirror)
        logging::log(log_level(event.level), kTarget, event.message, {{"event", event.event}, {"source", event.source}});
    enqueue(*h, std::move(event));
}

void emit_event_quiet(Event event) {
    if (const Handle* h = handle_cell().get()) enqueue(*h, std::move(event));
}

void emit_log_record(EventLevel level, std::string message, std::optional<std::string> detail) {
    const Handle* h = handle_cell().get();
    if (!h) return;
    const auto& id = process_identity();
    Event e = Event::make(level, "log", event_source_name(), id.host, id.pid, std::move(message), std::move(detail));
    e.event_id = new_uuid_v7();
    e.request_id = current_request_id();
    enqueue(*h, std::move(e));
}


std::optional<RecordReceiver> take_queue_receiver() {
    std::lock_guard lock(receiver_slot().mutex);
    return std::exchange(receiver_slot().receiver, std::nullopt);
}

std::deque<Event> drain_queue() {
    std::deque<Event> out;
    std::lock_guard lock(receiver_slot().mutex);
    if (!receiver_slot().receiver) return out;
    while (auto e = receiver_slot().receiver->try_recv()) out.push_back(std::move(*e));
    return out;
}

bool queue_open() {
    const Handle* h = handle_cell().get();
    return h && h->sender && !h->sender->is_closed();
}

}  // namespace korvane::event_log
