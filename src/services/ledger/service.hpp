// The `korvane ledger` service: the command's run (schema file, state, bind, boot recovery, background
// tasks, serving, ordered stop), its router with the documentation pages, the route handlers and the
// API document. Depends on the ledger's state below it and on platform (http, service, async).
#pragma once

#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"
#include "platform/service/shutdown.hpp"
#include "services/ledger/api_records.hpp"
#include "services/ledger/config.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

// ---- State reports ----

// The counters alone: the version stamp, the ten counters, the quarantine counts as 0.
StatsSnapshot counters_snapshot(const AppState& state);
// Everything: counters, quarantine counts, buffer and per-schema gauges, task health, cached tables.
platform::async::Task<StatsSnapshot> stats_snapshot(std::shared_ptr<AppState> state);

// Writes and removes `<data_root>/.health_probe`; false when the write fails.
bool probe_disk_writable(const std::filesystem::path& data_root);

// "1d", "6h", "15m", "10s".
std::string partition_period_text(const PartitionPeriod& p);
SchemaInfo schema_info(const LedgerSchema& s);

// ---- Start-up ----

// Sweeps staged files of every table on disk for a configured schema, opens and reconciles it, and
// caches the handle. Problems are logged; it never fails.
platform::async::Task<void> boot_recovery(std::shared_ptr<AppState> state);

// The schema file's `[[ledger.schemas]]` entries replace the settings' schemas when there is at
// least one; nothing without a schema file.
Status apply_schema_file(LedgerSettings& settings);

// ---- HTTP ----

// The layer that admits only callers presenting the service token; given by the command's caller,
// which owns the token guard.
using TokenGuard = std::function<platform::http::Layer(std::optional<std::string>)>;

// The ledger API document as built (no `servers`).
platform::json::Value ledger_openapi();
// The document's text with its top-level members in their fixed order (openapi, info, servers,
// paths, components, tags).
std::string ledger_openapi_text(const platform::json::Value& doc, bool pretty);

// Pretty JSON at `path`, its directory created; prints "OpenAPI specification written to {}".
Status write_ledger_openapi(const std::filesystem::path& path);

// The thirteen routes under "/ledger" (to be nested under "/api/v1").
platform::http::Router ledger_routes(std::shared_ptr<AppState> state);

// The whole application: routes, document, pages, body limit, service token (or loopback-only
// without one), compression, request log.
platform::http::Router ledger_router(std::shared_ptr<AppState> state, const TokenGuard& token_guard);

// ---- The command ----

// The stop signal of the background tasks: `stopping` is raised before the message is sent, so a
// task restarted after the send still sees it.
struct TaskStop {
    platform::async::BroadcastSender<int> sender;
    std::atomic<bool> stopping{false};
    explicit TaskStop(platform::async::BroadcastSender<int> s) : sender(std::move(s)) {}
    void stop() {
        stopping.store(true);
        (void)sender.send(1);
    }
};

using TaskBody = std::function<platform::async::Task<void>(std::shared_ptr<AppState>,
                                                           platform::async::BroadcastReceiver<int>)>;

// Runs one background task until the stop; a run that dies (an escaping exception) is recorded in
// `health`, logged, and started again after a backoff (`first_backoff`, doubling up to a minute).
// Returns the failure text of a run that died during the stop.
platform::async::Task<std::optional<std::string>> supervise_task(std::shared_ptr<AppState> state, std::string name,
                                                                 TaskHealth* health, TaskBody body,
                                                                 std::shared_ptr<TaskStop> stop,
                                                                 platform::async::Clock::duration first_backoff);

// Boot recovery, the three background tasks, serving until the interrupt, then the ordered stop.
platform::async::Task<Status> run_ledger_server(std::shared_ptr<AppState> state,
                                                std::shared_ptr<platform::http::Server> server,
                                                platform::service::CtrlCListener ctrl_c);

// The whole command. With KORVANE_LEDGER_GENERATE_OPENAPI set it only writes the API document.
platform::async::Task<Status> ledger_serve(LedgerSettings settings, TokenGuard token_guard);

}  // namespace korvane::ledger
