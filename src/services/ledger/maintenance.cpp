#include "services/ledger/maintenance.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/logging/logging.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

namespace async = platform::async;

namespace {

constexpr std::string_view kStateTarget = "korvane::services::ledger::state";

async::Task<bool> signalled(async::BroadcastReceiver<int>& rx) {
    // A message, a lag notice and the channel's closing all mean stop.
    (void)co_await rx.recv();
    co_return true;
}

// Waits until `next` or the shutdown; true for the shutdown.
async::Task<bool> wait_tick(async::BroadcastReceiver<int>& rx, async::Clock::time_point next) {
    auto wait = next - async::Clock::now();
    if (wait < async::Clock::duration::zero()) wait = async::Clock::duration::zero();
    auto r = co_await async::timeout(wait, signalled(rx));
    co_return r.has_value();
}

}  // namespace

async::Task<void> ledger_compact_task(std::shared_ptr<AppState> state, async::BroadcastReceiver<int> shutdown) {
    const auto& c = state->settings().compaction;
    if (!c.enabled) {
        (void)co_await signalled(shutdown);
        co_return;
    }
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(c.tick_secs, 1));
    auto next = async::Clock::now() + period;
    for (;;) {
        if (co_await wait_tick(shutdown, next)) break;
        // Missed ticks fall due at once after a long pass.
        next += period;
        auto guard = state->compaction_lock.try_lock();
        if (!guard) {
            logging::debug(kStateTarget, "ledger compact tick skipped: previous pass still running");
            continue;
        }
        std::optional<Error> failure;
        {
            auto r = co_await compact_due(state, false);
            if (!r) failure = std::move(r.error());
        }
        // A build without the compaction library has nothing to record.
        if (failure && failure->is(ErrorKind::Unsupported)) continue;
        if (failure) {
            state->task_health.compact.record_error(failure->message());
            logging::error(kStateTarget, "ledger compact pass failed", {{"error", failure->message()}});
        } else {
            state->task_health.compact.record_ok();
        }
    }
    logging::info(kStateTarget, "ledger compact task shutting down");
}

async::Task<void> ledger_vacuum_task(std::shared_ptr<AppState> state, async::BroadcastReceiver<int> shutdown) {
    const auto& v = state->settings().vacuum;
    logging::info(kStateTarget, "ledger vacuum task started");
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(v.tick_secs, 1));
    auto next = async::Clock::now() + period;
    for (;;) {
        if (co_await wait_tick(shutdown, next)) break;
        next += period;
        if (v.enabled && maintenance_available()) {
            VacuumRequest req;
            req.retention_secs = v.retention_secs;
            req.force = true;
            std::optional<Error> failure;
            {
                auto guard = co_await state->vacuum_lock.lock();
                auto r = co_await vacuum_tables(state, req);
                if (!r) failure = std::move(r.error());
            }
            if (failure) logging::warn(kStateTarget, "ledger vacuum pass failed", {{"error", failure->message()}});
            auto ttl = co_await ttl_sweep(state, false);
            if (!ttl) logging::warn(kStateTarget, "ledger ttl sweep failed", {{"error", ttl.error().message()}});
        }
        auto q = state;
        auto work = [q]() { return q->quarantine.retention_sweep(); };
        (void)co_await async::blocking(std::move(work));
    }
    logging::info(kStateTarget, "ledger vacuum task shutting down");
}

}  // namespace korvane::ledger
