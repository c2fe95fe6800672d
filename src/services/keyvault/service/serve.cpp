#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/env/env.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/layers.hpp"
#include "platform/http/server.hpp"
#include "platform/logging/logging.hpp"
#include "platform/service/events.hpp"
#include "platform/service/shutdown.hpp"
#include "services/keyvault/config.hpp"
#include "services/keyvault/service/api_doc.hpp"
#include "services/keyvault/service/service.hpp"

namespace korvane::keyvault {

namespace async = platform::async;
namespace http = platform::http;
namespace logging = korvane::logging;
namespace service = platform::service;
using async::Task;

namespace {

constexpr std::string_view kTarget = "korvane::services::keyvault";

std::string rfc3339_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    const auto secs = time_point_cast<seconds>(now);
    const auto ns = (now - secs).count();
    std::string frac;
    if (ns % 1000000000 == 0) frac = "";
    else if (ns % 1000000 == 0) frac = fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) frac = fmt::format(".{:06}", ns / 1000);
    else frac = fmt::format(".{:09}", ns);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}Z", secs, frac);
}

template <class Overlay, class Load>
struct OverlayReload {
    Overlay KeyVaultService::*overlay;
    KeyVaultOverlaySettings KeyVaultArgs::*section;
    Result<Load> (*load)(const OverlaySourceListing&, const std::string&, KeyNormalization);
};

struct ReloadResult {
    std::optional<std::string> error;
};

// One check and, when the listing changed, one load and swap. A failure keeps the last good entries.
template <class Overlay, class Load>
Task<void> reload_overlay(std::shared_ptr<KeyVaultService> svc, OverlayReload<Overlay, Load> r) {
    const KeyVaultOverlaySettings cfg = svc->config().*r.section;
    const std::string key_column = cfg.key_column.value_or(svc->config().key_column);
    const KeyNormalization norm = svc->store->normalization();
    auto work = [svc, r, cfg, key_column, norm]() -> ReloadResult {
        ReloadResult out;
        auto listing = list_overlay_source(cfg);
        if (!listing) {
            out.error = listing.error().message();
            return out;
        }
        Overlay& ov = (*svc).*r.overlay;
        if (ov.loaded_manifest_hash() == listing->manifest_hash) return out;
        const auto started = std::chrono::steady_clock::now();
        auto loaded = r.load(*listing, key_column, norm);
        if (!loaded) {
            out.error = loaded.error().message();
            return out;
        }
        OverlayStats st;
        st.enabled = true;
        st.source_uri = cfg.uri.value_or("");
        st.poll_interval_secs = cfg.poll_secs;
        st.load_duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        st.loaded_at = rfc3339_now();
        st.file_count = listing->files.size();
        st.row_count = loaded->rows_read;
        st.record_count = loaded->entries.size();
        st.manifest_hash = listing->manifest_hash;
        st.in_memory_bytes = overlay_memory_estimate(st.row_count, st.record_count);
        st.last_reload_reason = "manifest_changed";
        st.duplicate_keys = loaded->duplicates;
        ov.install(std::move(loaded->entries), st);
        return out;
    };
    ReloadResult res = co_await async::blocking(std::move(work));
    if (res.error) {
        logging::warn(kTarget, "keyvault overlay reload failed", {{"error", *res.error}});
        ((*svc).*r.overlay).note_reload_reason("load_failed: " + *res.error, cfg);
    }
}

template <class Overlay, class Load>
Task<void> run_poller(std::shared_ptr<KeyVaultService> svc, OverlayReload<Overlay, Load> r) {
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(1, (svc->config().*r.section).poll_secs));
    for (;;) {
        co_await reload_overlay(svc, r);
        co_await async::sleep(period);
    }
}

// Passes on a fixed tick and, between ticks, whenever dirty memory reaches the flush watermark.
Task<void> run_scheduler(std::shared_ptr<KeyVaultService> svc, async::Clock::duration period) {
    auto next = async::Clock::now();
    for (;;) {
        const auto now = async::Clock::now();
        if (now < next) {
            const bool woke = co_await async::timeout(next - now, svc->scheduler_wake.wait());
            if (!woke) next += period;
        } else {
            // A late tick fires once; the rhythm restarts from here.
            next = now + period;
        }
        svc->store->clear_pass_request();
        auto work = [svc]() -> std::optional<std::string> {
            auto s = svc->store->run_scheduler_pass();
            if (!s) return s.error().chain_text();
            return std::nullopt;
        };
        std::optional<std::string> failed = co_await async::blocking(std::move(work));
        if (failed) {
            logging::warn(kTarget, "keyvault maintenance scheduler pass failed", {{"error", *failed}});
            co_await async::sleep(std::chrono::seconds(1));
            continue;
        }
        (void)svc->store->request_pass_on_pressure();
    }
}

std::optional<async::JoinHandle<void>> spawn_maintenance_scheduler(const std::shared_ptr<KeyVaultService>& svc) {
    const auto& c = svc->config();
    std::optional<std::uint64_t> tick;
    auto take = [&](bool on, std::uint64_t secs) {
        if (on) tick = tick ? std::min(*tick, secs) : secs;
    };
    take(c.flush_enabled, c.flush_interval_secs);
    take(c.compaction_enabled, c.compaction_interval_secs);
    take(c.vacuum_enabled, c.vacuum_interval_secs);
    if (!tick) return std::nullopt;
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(1, *tick));
    auto task = run_scheduler(svc, period);
    return async::spawn(std::move(task));
}

}  // namespace

void WakeSignal::notify() {
    std::lock_guard g(mu_);
    ev_->set();
}

Task<void> WakeSignal::wait() {
    std::shared_ptr<async::Event> ev;
    {
        std::lock_guard g(mu_);
        ev = ev_;
    }
    co_await ev->wait();
    std::lock_guard g(mu_);
    if (ev_ == ev) ev_ = std::make_shared<async::Event>();
}

void start_overlay_pollers(const std::shared_ptr<KeyVaultService>& svc) {
    const auto& c = svc->config();
    if (c.patches.enabled) {
        svc->patches.note_reload_reason("starting", c.patches);
        OverlayReload<PatchOverlay, PatchLoad> r{&KeyVaultService::patches, &KeyVaultArgs::patches, &load_patch_entries};
        auto task = run_poller(svc, r);
        (void)async::spawn(std::move(task));
    } else {
        svc->patches.disable();
    }
    if (c.masks.enabled) {
        svc->masks.note_reload_reason("starting", c.masks);
        OverlayReload<MaskOverlay, MaskLoad> r{&KeyVaultService::masks, &KeyVaultArgs::masks, &load_mask_entries};
        auto task = run_poller(svc, r);
        (void)async::spawn(std::move(task));
    } else {
        svc->masks.disable();
    }
}

// Writes the API document, indented by two spaces, where KORVANE_KEYVAULT_GENERATE_OPENAPI says.
Status write_api_document(const std::string& target) {
    const std::filesystem::path path = std::filesystem::path(target.empty() ? std::string("api-docs/keyvault-openapi.json") : target);
    if (path.has_parent_path()) {
        if (auto d = platform::fs::create_dirs_durable(path.parent_path()); !d) {
            return std::unexpected(Error(fmt::format("create {}", path.parent_path().string()), d.error()));
        }
    }
    auto w = platform::fs::write_file_atomic(path, KeyVaultApiDoc::openapi().dump(2) + "\n");
    if (!w) return std::unexpected(Error(fmt::format("write keyvault API document {}", path.string()), w.error()));
    logging::info(kTarget, "keyvault API document written", {{"path", path.string()}});
    return {};
}

Task<Status> keyvault_serve(KeyVaultArgs cfg) {
    if (auto target = platform::env::system_env().get_env("KORVANE_KEYVAULT_GENERATE_OPENAPI")) {
        co_return write_api_document(*target);
    }
    if (auto v = validate_keyvault_config(cfg); !v) co_return v;
    std::shared_ptr<KeyVaultService> svc;
    {
        auto opened = KeyVaultState::open(cfg);
        if (!opened) co_return std::unexpected(opened.error());
        svc = std::make_shared<KeyVaultService>();
        svc->store = std::move(*opened);
        svc->started_at_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
    }
    std::weak_ptr<KeyVaultService> weak = svc;
    svc->store->set_pressure_notifier([weak] {
        if (auto s = weak.lock()) s->scheduler_wake.notify();
    });
    start_overlay_pollers(svc);

    std::shared_ptr<http::Server> server;
    std::optional<service::CtrlCListener> listener;
    std::optional<Error> start_error;
    {
        auto ep = http::parse_endpoint(cfg.bind);
        auto l = service::listen_for_ctrl_c();
        if (!ep) start_error = Error("invalid socket address syntax");
        else if (!l) start_error = l.error();
        else {
            listener = *l;
            auto router = build_keyvault_router(svc);
            auto s = http::Server::bind(async::Runtime::current()->executor(), *ep, router);
            if (!s) start_error = s.error();
            else server = *s;
        }
    }
    if (start_error) {
        svc->store->release_writer_lock();
        co_return std::unexpected(std::move(*start_error));
    }

    logging::info(kTarget, "korvane keyvault listening", {{"addr", cfg.bind}});
    service::ServiceEvent ready{.type = "service.ready", .message = fmt::format("keyvault listening on {}", cfg.bind)};
    ready.details["bind"] = cfg.bind;
    service::emit_service_event(std::move(ready));
    if (!cfg.svc_token) {
        auto ep = http::parse_endpoint(cfg.bind);
        if (ep && !http::is_loopback_peer(ep->address())) http::log_loopback_only("keyvault", cfg.bind);
    }

    auto scheduler = spawn_maintenance_scheduler(svc);
    server->start();
    co_await service::wait_for_ctrl_c(*listener);
    svc->store->stop_accepting_writes();
    co_await server->shutdown(std::nullopt);
    if (scheduler) {
        scheduler->abort();
        (void)(co_await scheduler->join()).has_value();
    }
    auto work = [svc]() -> std::optional<Error> {
        auto r = svc->store->flush_all();
        if (!r) return r.error();
        return std::nullopt;
    };
    std::optional<Error> flush_error = co_await async::blocking(std::move(work));
    svc->store->release_writer_lock();
    if (flush_error) {
        logging::error(kTarget, "keyvault final flush failed during shutdown", {{"error", flush_error->chain_text()}});
        co_return std::unexpected(std::move(*flush_error));
    }
    co_return Status{};
}

}  // namespace korvane::keyvault
