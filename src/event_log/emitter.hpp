// The emitter: the one task per process that takes records off the facility's queue, keeps them in a
// bounded buffer and posts them to the ledger in batches, one request per schema and flush interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_log/event_log.hpp"
#include "event_log/config.hpp"
#include "platform/async/async.hpp"
#include "platform/http/client.hpp"

namespace korvane::event_log {

struct EmitterSettings {
    std::string ledger_url;  // trailing "/" are removed when requests are built
    std::optional<std::string> api_token;
    std::string schema = "service_logs";
    std::size_t buffer_max = 1000;
    std::chrono::milliseconds flush_interval{5000};
    std::chrono::milliseconds request_timeout{5000};

    // From a section after the environment overlay. A zero flush interval becomes one second: a
    // periodic timer cannot run with no period.
    static EmitterSettings from_config(const event_log::EventLogConfig& section);
};

// Which ledger schemas exist, as the ledger last said.
struct SchemaDirectory {
    std::optional<std::set<std::string>> ids;
    platform::async::Clock::time_point next_refresh{};
};

inline constexpr auto kDirectoryRetry = std::chrono::seconds(30);
inline constexpr auto kDirectoryRefresh = std::chrono::seconds(300);

using SchemaGroups = std::vector<std::pair<std::string, std::vector<Event>>>;

// Groups in order of first appearance; a record goes to its target schema only when the ledger lists it.
SchemaGroups group_by_schema(std::deque<Event> records, const std::set<std::string>* known,
                             const std::string& default_schema);

// `base` without its trailing "/" characters.
std::string ledger_base_url(std::string_view url);
// The batch-ingest URL; the schema id is percent-encoded so it stays one path segment.
std::string ingest_batch_url(std::string_view base, std::string_view schema);
// The request body: a compact JSON array of the records' objects, keys in ascending byte order.
std::string batch_body(const std::vector<Event>& records);

// One delivery pass. Afterwards `buffer` holds exactly the records of the groups that failed.
platform::async::Task<void> flush_to_ledger(platform::http::HttpClient& client, const std::string& base,
                                            const std::optional<std::string>& token,
                                            const std::string& default_schema, std::deque<Event>& buffer,
                                            SchemaDirectory& directory);

// The running emitter. Dropping the handle leaves the task running.
class EmitterHandle {
public:
    struct State;
    explicit EmitterHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Asks the emitter to take what is queued, send its buffer once and end; waits at most `deadline`,
    // then cancels it. Records handed over later are dropped. Call once.
    platform::async::Task<void> flush_and_stop(platform::async::Clock::duration deadline);
    bool is_finished() const;

private:
    std::shared_ptr<State> state_;
};

// Starts the emitter on `ex` over `receiver`.
EmitterHandle start_emitter(platform::async::Executor ex, EmitterSettings settings, RecordReceiver receiver);

// Starts the emitter over the facility's queue with the section after the environment overlay. Nothing
// when the facility does not deliver to the ledger, or an emitter already took its queue.
std::optional<EmitterHandle> start_emitter(platform::async::Executor ex, const event_log::EventLogConfig& section);

}  // namespace korvane::event_log
