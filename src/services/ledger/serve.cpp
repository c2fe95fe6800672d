// The `korvane ledger` command: start-up, boot recovery, the background tasks, serving and the
// ordered stop.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "platform/http/layers.hpp"
#include "platform/logging/logging.hpp"
#include "platform/records/record.hpp"
#include "platform/service/events.hpp"
#include "platform/text/text.hpp"
#include "services/ledger/maintenance.hpp"
#include "services/ledger/service.hpp"

#ifndef KORVANE_LEDGER_GIT_SHA
#define KORVANE_LEDGER_GIT_SHA "unknown"
#endif
#ifndef KORVANE_LEDGER_BUILD_TIME
#define KORVANE_LEDGER_BUILD_TIME "unknown"
#endif

namespace korvane::ledger {

namespace http = platform::http;
namespace async = platform::async;
namespace penv = platform::env;
namespace service = platform::service;
namespace stdfs = std::filesystem;
using async::Task;

namespace {
constexpr std::string_view kTarget = "korvane::services::ledger";
constexpr std::string_view kStateTarget = "korvane::services::ledger::state";
constexpr std::string_view kBinaryVersion = "0.8.2";

// The schema file: only `ledger.schemas` is used; the rest of the section is read and ignored.
struct SchemaFileWrapper {
    std::optional<LedgerConfig> ledger;
};
KORVANE_RECORD(SchemaFileWrapper, "SchemaFileWrapper", skip_unknown, KV_FIELD(SchemaFileWrapper, ledger))
}  // namespace

const ServiceVersion& ledger_service_version() {
    static const ServiceVersion v = [] {
        ServiceVersion s;
        s.service = "ledger";
        s.contract_version = 1;
        s.binary_version = std::string(kBinaryVersion);
        std::string sha = KORVANE_LEDGER_GIT_SHA;
        s.git_sha_short = sha == "unknown" ? sha : sha.substr(0, 8);
        s.build_time = KORVANE_LEDGER_BUILD_TIME;
        return s;
    }();
    return v;
}

Status apply_schema_file(LedgerSettings& settings) {
    if (!settings.schema_file) return {};
    const stdfs::path path = *settings.schema_file;
    KV_TRY(std::string text, penv::read_file(penv::system_env(), path, std::uint64_t{64} << 20));
    if (!platform::text::is_valid_utf8(text)) return fail(fmt::format("{} is not valid UTF-8", path.string()));
    KV_TRY(SchemaFileWrapper doc, platform::records::parse_toml_record<SchemaFileWrapper>(text));
    if (!doc.ledger) return {};
    std::vector<LedgerSchema> schemas;
    for (const auto& entry : doc.ledger->schemas) {
        KV_TRY(auto s, with_context(validate_ledger_schema(entry), [&] {
                   return fmt::format("ledger: invalid schema config for id `{}`", entry.id);
               }));
        schemas.push_back(std::move(s));
    }
    if (!schemas.empty()) settings.schemas = std::move(schemas);
    return {};
}

Status write_ledger_openapi(const stdfs::path& path) {
    std::string text;
    try {
        text = ledger_openapi_text(ledger_openapi(), true);
    } catch (const std::exception& e) {
        return std::unexpected(Error("serializing OpenAPI specification", Error(e.what())));
    }
    if (path.has_parent_path()) {
        std::error_code ec;
        stdfs::create_directories(path.parent_path(), ec);
        if (ec) {
            return std::unexpected(Error(fmt::format("creating OpenAPI output directory at {}", path.parent_path().string()),
                                         Error(ec.message())));
        }
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            return std::unexpected(Error(fmt::format("writing OpenAPI specification to {}", path.string()),
                                         Error(std::strerror(errno))));
        }
    }
    std::fputs(fmt::format("OpenAPI specification written to {}\n", path.string()).c_str(), stdout);
    std::fflush(stdout);
    return {};
}

Task<void> boot_recovery(std::shared_ptr<AppState> state) {
    const stdfs::path parquet = state->settings().data_root / "parquet";
    penv::Env& env = state->env();
    for (const auto& [id, schema] : state->schemas()) {
        const stdfs::path schema_dir = parquet / ("schema=" + id);
        std::vector<std::string> names;
        {
            auto listed = penv::list_dir(env, schema_dir);
            if (!listed) continue;
            names = std::move(*listed);
        }
        for (const auto& layout : names) {
            std::error_code ec;
            const stdfs::path dir = schema_dir / layout;
            if (!stdfs::is_directory(dir, ec) || !platform::text::is_valid_utf8(layout)) continue;
            struct Outcome {
                std::optional<Error> sweep_error;
                std::uint64_t swept = 0;
                std::optional<Error> open_error;
                std::optional<Error> reconcile_error;
                std::uint64_t adopted = 0;
                std::optional<LedgerTable> table;
                bool located = false;
            };
            auto work = [&env, root = state->settings().data_root, id = id, layout, dir]() -> Outcome {
                Outcome o;
                if (auto s = sweep_orphan_parquet_tmp(env, dir); !s) o.sweep_error = s.error();
                else o.swept = *s;
                auto loc = ledger_table_root(env, root, id, layout);
                if (!loc) return o;
                o.located = true;
                auto loaded = load_delta_table(env, loc->dir);
                if (!loaded) {
                    o.open_error = loaded.error();
                    return o;
                }
                if (!*loaded) return o;
                o.table = std::move(**loaded);
                if (auto a = reconcile_delta_table(*o.table); !a) o.reconcile_error = a.error();
                else o.adopted = *a;
                return o;
            };
            Outcome o = co_await async::blocking(std::move(work));
            if (o.sweep_error) {
                logging::warn(kStateTarget, "boot recovery .tmp sweep failed",
                              {{"error", o.sweep_error->chain_text()}, {"schema", id}, {"layout", layout}});
            } else if (o.swept > 0) {
                logging::info(kStateTarget, "boot recovery swept orphan .parquet.tmp files",
                              {{"schema", id}, {"layout", layout}, {"removed", o.swept}});
            }
            if (!o.located) continue;
            if (o.open_error) {
                logging::warn(kStateTarget, "boot recovery could not open delta table",
                              {{"error", o.open_error->chain_text()}, {"schema", id}, {"layout", layout}});
                continue;
            }
            if (!o.table) continue;
            if (o.reconcile_error) {
                logging::error(kStateTarget, "boot recovery reconcile failed; orphans remain",
                               {{"schema", id}, {"layout", layout}, {"error", o.reconcile_error->chain_text()}});
            } else if (o.adopted > 0) {
                logging::info(kStateTarget, "boot recovery adopted crashed-flush parquet",
                              {{"schema", id}, {"layout", layout}, {"adopted", o.adopted}});
            }
            (void)co_await state->tables.adopt(id, layout, std::move(*o.table));
        }
    }
}

namespace {
Task<int> wait_stop(async::BroadcastReceiver<int> rx) {
    (void)co_await rx.recv();
    co_return 1;
}
}  // namespace

Task<std::optional<std::string>> supervise_task(std::shared_ptr<AppState> state, std::string name, TaskHealth* health,
                                                TaskBody body, std::shared_ptr<TaskStop> stop,
                                                async::Clock::duration first_backoff) {
    auto backoff = first_backoff;
    for (;;) {
        // Subscribed before the flag is read: a stop sent after this point reaches the receiver.
        auto rx = stop->sender.subscribe();
        if (stop->stopping.load()) co_return std::nullopt;
        auto handle = async::spawn(body(state, std::move(rx)));
        std::optional<std::string> died;
        {
            auto joined = co_await handle.join();
            if (!joined) died = joined.error().to_error().message();
        }
        if (!died) co_return std::nullopt;
        if (stop->stopping.load()) co_return died;
        health->record_error(fmt::format("{} task died: {}", name, *died));
        logging::error(kTarget, "ledger background task died; restarting after backoff",
                       {{"task", name}, {"error", *died}, {"backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()}});
        auto wait_rx = stop->sender.subscribe();
        if (stop->stopping.load()) co_return std::nullopt;
        auto stopped = co_await async::timeout(backoff, wait_stop(std::move(wait_rx)));
        if (stopped) co_return std::nullopt;
        backoff = std::min<async::Clock::duration>(backoff * 2, std::chrono::minutes(1));
    }
}

Task<Status> run_ledger_server(std::shared_ptr<AppState> state, std::shared_ptr<http::Server> server,
                               service::CtrlCListener ctrl_c) {
    co_await boot_recovery(state);

    auto stop = std::make_shared<TaskStop>(async::broadcast<int>(1).first);
    const auto backoff = std::chrono::seconds(1);
    auto flush = async::spawn(supervise_task(state, "flush", &state->task_health.flush, ledger_flush_task, stop, backoff));
    auto compact =
        async::spawn(supervise_task(state, "compact", &state->task_health.compact, ledger_compact_task, stop, backoff));
    auto vacuum =
        async::spawn(supervise_task(state, "vacuum", &state->task_health.vacuum, ledger_vacuum_task, stop, backoff));

    server->start();
    co_await service::wait_for_ctrl_c(ctrl_c);
    // No deadline: every open request finishes, so nothing acknowledged is cut off.
    (void)co_await server->shutdown(std::nullopt);

    stop->stop();
    struct Joined {
        const char* message;
        std::optional<std::string> failure;
    };
    std::vector<Joined> outcomes;
    {
        auto j = co_await flush.join();
        outcomes.push_back({"ledger flush task panicked during shutdown", j ? *j : j.error().to_error().message()});
    }
    {
        auto j = co_await compact.join();
        outcomes.push_back({"ledger compact task panicked during shutdown", j ? *j : j.error().to_error().message()});
    }
    {
        auto j = co_await vacuum.join();
        outcomes.push_back({"ledger vacuum task panicked during shutdown", j ? *j : j.error().to_error().message()});
    }
    for (const auto& o : outcomes)
        if (o.failure) logging::error(kTarget, o.message, {{"error", *o.failure}});
    co_return Status{};
}

Task<Status> ledger_serve(LedgerSettings settings, TokenGuard token_guard) {
    if (const char* out = std::getenv("KORVANE_LEDGER_GENERATE_OPENAPI")) {
        std::string path = out;
        if (path.empty()) path = "api-docs/ledger-openapi.json";
        co_return write_ledger_openapi(path);
    }
    if (auto applied = apply_schema_file(settings); !applied) {
        co_return std::unexpected(std::move(applied.error()).context("loading schema file"));
    }
    std::shared_ptr<AppState> state;
    {
        auto opened = AppState::open(std::move(settings), true);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        state = std::move(*opened);
    }
    const std::string bind = state->settings().bind;
    std::shared_ptr<http::Server> server;
    std::optional<service::CtrlCListener> ctrl_c;
    {
        auto ep = http::parse_endpoint(bind);
        if (!ep) co_return std::unexpected(std::move(ep.error()));
        auto l = service::listen_for_ctrl_c();
        if (!l) co_return std::unexpected(std::move(l.error()));
        ctrl_c = *l;
        auto router = ledger_router(state, token_guard);
        auto s = http::Server::bind(async::Runtime::current()->executor(), *ep, router);
        if (!s) co_return std::unexpected(std::move(s.error()));
        server = *s;
    }
    logging::info(kTarget, "korvane ledger listening", {{"addr", bind}});
    service::ServiceEvent ready{.type = "service.ready", .message = fmt::format("ledger listening on {}", bind)};
    ready.details["bind"] = bind;
    service::emit_service_event(std::move(ready));
    if (!state->settings().svc_token && !is_loopback_bind(bind)) http::log_loopback_only("ledger", bind);
    co_return co_await run_ledger_server(state, server, *ctrl_c);
}

}  // namespace korvane::ledger
