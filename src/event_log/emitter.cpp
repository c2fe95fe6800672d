#include "event_log/emitter.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "event_log/init.hpp"
#include "platform/json/json.hpp"
#include "platform/logging/logging.hpp"
#include "platform/records/record.hpp"

namespace korvane::event_log {
namespace {

namespace json = platform::json;
namespace rec = platform::records;

// The ledger's schema list. Only "schemas" and each entry's "id" are read, leniently: a body of
// another shape is an empty list, and entries that are not objects with a text id are passed over.
struct SchemaListBody {
    std::vector<json::Value> schemas;
};
struct SchemaDescription {
    json::Value id;
};
KORVANE_RECORD(SchemaListBody, "SchemaListBody", skip_unknown, field("schemas", &SchemaListBody::schemas, defaulted))
KORVANE_RECORD(SchemaDescription, "SchemaDescription", skip_unknown, field("id", &SchemaDescription::id, defaulted))

namespace async = platform::async;
namespace http = platform::http;
using async::Clock;
using async::Task;

constexpr std::string_view kTarget = "event_log";

std::vector<std::pair<std::string, std::string>> auth_headers(const std::optional<std::string>& token) {
    std::vector<std::pair<std::string, std::string>> h;
    if (token) h.emplace_back("Authorization", "Bearer " + *token);
    return h;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

Task<void> refresh_directory(http::HttpClient& client, const std::string& base,
                             const std::optional<std::string>& token, SchemaDirectory& dir) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = base + "/api/v1/ledger/schemas";
    req.headers = auth_headers(token);
    auto res = co_await client.send(std::move(req));
    if (!res || res->status < 200 || res->status > 299) {
        dir.next_refresh = Clock::now() + kDirectoryRetry;
        co_return;
    }
    std::set<std::string> ids;
    {
        auto body = json::parse(res->body);
        if (!body) {
            logging::debug(kTarget, "schema directory parse failed", {{"error", body.error().message()}});
            dir.next_refresh = Clock::now() + kDirectoryRetry;
            co_return;
        }
        if (auto list = rec::read_value_record<SchemaListBody>(*body)) {
            for (const auto& entry : list->schemas) {
                auto d = rec::read_value_record<SchemaDescription>(entry);
                if (d && d->id.is_string()) ids.insert(d->id.get<std::string>());
            }
        }
    }
    logging::debug(kTarget, "schema directory refreshed", {{"n", ids.size()}});
    dir.ids = std::move(ids);
    dir.next_refresh = Clock::now() + kDirectoryRefresh;
}

// Adds one record, dropping the oldest beyond the limit.
void buffer_record(std::deque<Event>& buffer, Event e, std::size_t max) {
    buffer.push_back(std::move(e));
    if (buffer.size() <= max) return;
    std::size_t dropped = buffer.size() - max;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(dropped));
    logging::warn(kTarget, "event_log: buffer overflow, oldest events dropped", {{"dropped", dropped}, {"max", max}});
}

}  // namespace

EmitterSettings EmitterSettings::from_config(const event_log::EventLogConfig& s) {
    EmitterSettings out;
    out.ledger_url = s.ledger_url.value_or("");
    out.api_token = s.api_token;
    out.schema = s.schema;
    out.buffer_max = static_cast<std::size_t>(s.buffer_max);
    out.flush_interval = std::chrono::seconds(s.flush_interval_secs == 0 ? 1 : s.flush_interval_secs);
    return out;
}

SchemaGroups group_by_schema(std::deque<Event> records, const std::set<std::string>* known,
                             const std::string& default_schema) {
    SchemaGroups groups;
    for (auto& e : records) {
        const std::string& dest = known && !known->empty() && e.target_schema && known->contains(*e.target_schema)
                                      ? *e.target_schema
                                      : default_schema;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == dest; });
        if (it == groups.end()) {
            groups.emplace_back(dest, std::vector<Event>{});
            it = std::prev(groups.end());
        }
        it->second.push_back(std::move(e));
    }
    return groups;
}

std::string ledger_base_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string ingest_batch_url(std::string_view base, std::string_view schema) {
    std::string seg;
    // "." and ".." would be folded away as dot segments.
    bool dots = !schema.empty() && schema.find_first_not_of('.') == std::string_view::npos;
    for (unsigned char c : schema) {
        if (unreserved(c) && !(dots && c == '.')) seg += static_cast<char>(c);
        else seg += fmt::format("%{:02X}", c);
    }
    return fmt::format("{}/api/v1/ledger/{}/ingest/batch", base, seg);
}

std::string batch_body(const std::vector<Event>& records) {
    json::Writer w(false, json::BadUtf8::replace);
    w.begin_array();
    for (const auto& e : records) w.value(e.to_json());
    w.end_array();
    return w.take();
}

Task<void> flush_to_ledger(http::HttpClient& client, const std::string& base, const std::optional<std::string>& token,
                           const std::string& default_schema, std::deque<Event>& buffer, SchemaDirectory& dir) {
    bool targeted = std::any_of(buffer.begin(), buffer.end(), [](const Event& e) { return e.target_schema.has_value(); });
    if (targeted && Clock::now() >= dir.next_refresh) co_await refresh_directory(client, base, token, dir);

    SchemaGroups groups = group_by_schema(std::exchange(buffer, {}), dir.ids ? &*dir.ids : nullptr, default_schema);
    for (auto& [schema, records] : groups) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = ingest_batch_url(base, schema);
        req.headers = auth_headers(token);
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = batch_body(records);
        auto res = co_await client.send(std::move(req));
        const std::size_t n = records.size();
        if (!res) {
            logging::warn(kTarget, "event_log: ledger unreachable; keeping batch",
                          {{"error", res.error().message}, {"n", n}, {"schema", schema}});
        } else if (res->status < 200 || res->status > 299) {
            logging::warn(kTarget, "event_log: ledger returned error; keeping batch",
                          {{"status", res->status}, {"n", n}, {"schema", schema}});
            if (res->status == 404) dir.next_refresh = Clock::now();
        } else {
            logging::debug(kTarget, "event_log: flushed to ledger", {{"n", n}, {"schema", schema}});
            continue;
        }
        for (auto& e : records) buffer.push_back(std::move(e));
    }
}

// ---- The task ----

struct EmitterHandle::State {
    async::Event stop;
    std::optional<async::JoinHandle<void>> task;
};

namespace {

Task<void> run_emitter(EmitterSettings settings, RecordReceiver rx, std::shared_ptr<EmitterHandle::State> state) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::unique_ptr<http::HttpClient> client;
    try {
        http::ClientOptions options;
        options.timeout = settings.request_timeout;
        options.follow_redirects = false;
        client = std::make_unique<http::HttpClient>(std::move(options));
    } catch (const std::exception&) {
        co_return;  // the receiver goes with the task, so later records are dropped by their senders
    }
    const std::string base = ledger_base_url(settings.ledger_url);
    const std::optional<std::string> token = settings.api_token;
    const auto period = settings.flush_interval;
    SchemaDirectory dir;
    dir.next_refresh = Clock::now();
    std::deque<Event> buffer;
    auto next_tick = Clock::now();

    for (;;) {
        // The queue is looked at before the timer.
        bool closed = false;
        while (auto polled = rx.poll()) {
            if (!*polled) {
                closed = true;
                break;
            }
            buffer_record(buffer, std::move(**polled), settings.buffer_max);
        }
        if (closed || state->stop.is_set()) break;
        if (Clock::now() >= next_tick) {
            if (!buffer.empty()) co_await flush_to_ledger(*client, base, token, settings.schema, buffer, dir);
            // Ticks that fell due during a slow flush are skipped, not bunched.
            auto now = Clock::now();
            do next_tick += period;
            while (next_tick <= now);
            continue;
        }
        auto queued = rx.ready();
        auto tick = async::sleep_until(next_tick);
        auto stop = state->stop.wait();
        co_await (std::move(queued) || std::move(tick) || std::move(stop));
    }
    // No more records are taken once the last flush starts.
    rx.close();
    while (auto polled = rx.poll()) {
        if (!*polled) break;
        buffer_record(buffer, std::move(**polled), settings.buffer_max);
    }
    if (!buffer.empty()) co_await flush_to_ledger(*client, base, token, settings.schema, buffer, dir);
}

}  // namespace

Task<void> EmitterHandle::flush_and_stop(Clock::duration deadline) {
    state_->stop.set();
    if (!state_->task) co_return;
    auto joined = state_->task->join();
    auto result = co_await async::timeout(deadline, std::move(joined));
    if (!result) state_->task->abort();
}

bool EmitterHandle::is_finished() const { return !state_->task || state_->task->is_finished(); }

EmitterHandle start_emitter(async::Executor ex, EmitterSettings settings, RecordReceiver receiver) {
    auto state = std::make_shared<EmitterHandle::State>();
    state->task = async::spawn(std::move(ex), run_emitter(std::move(settings), std::move(receiver), state));
    return EmitterHandle(std::move(state));
}

std::optional<EmitterHandle> start_emitter(async::Executor ex, const event_log::EventLogConfig& section) {
    event_log::EventLogConfig effective = apply_event_log_env(section);
    if (!resolve_settings(effective).deliver) return std::nullopt;
    auto rx = take_queue_receiver();
    if (!rx) return std::nullopt;
    return start_emitter(std::move(ex), EmitterSettings::from_config(effective), std::move(*rx));
}

}  // namespace korvane::event_log
