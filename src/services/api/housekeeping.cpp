#include "services/api/housekeeping.hpp"

#include <algorithm>

#include "platform/logging/logging.hpp"
#include "services/api/state.hpp"

namespace korvane::api {

namespace async = platform::async;

std::int64_t audit_retention(std::int64_t days) { return std::max<std::int64_t>(days, 1); }

std::vector<HousekeepingStep> housekeeping_steps(const std::shared_ptr<ApiState>& state) {
    std::shared_ptr<identity::PlatformDb> db = state->platform_db;
    if (!db) return {};
    std::int64_t retention = audit_retention(state->settings.audit_retention_days);
    std::vector<HousekeepingStep> steps;
    steps.push_back({"session housekeeping removed expired sessions", [db]() -> Result<std::uint64_t> {
                         KV_TRY(std::int64_t n, db->purge_sessions());
                         return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
                     }});
    steps.push_back({"housekeeping pruned spent reset tokens", [db] { return db->purge_password_reset_tokens(); }});
    steps.push_back({"housekeeping pruned terminal mail outbox rows", [db] { return db->purge_outbox(30); }});
    steps.push_back({"housekeeping pruned old audit entries",
                     [db, retention] { return db->purge_audit_older_than(retention); }});
    return steps;
}

async::Task<void> housekeeping_pass(std::vector<HousekeepingStep> steps) {
    for (auto& step : steps) {
        std::optional<std::uint64_t> reaped;
        {
            auto run = step.run;
            auto r = co_await async::blocking(std::move(run));
            if (r) reaped = *r;
        }
        if (reaped && *reaped > 0) {
            logging::debug("korvane::services::api::housekeeping", step.message,
                           {{"reaped", static_cast<std::int64_t>(*reaped)}});
        }
    }
}

async::Task<void> housekeeping_loop(std::vector<HousekeepingStep> steps, std::chrono::steady_clock::duration period) {
    auto next = async::Clock::now();
    for (;;) {
        co_await housekeeping_pass(steps);
        // Ticks keep their first schedule: an overrunning pass is followed at once by the next.
        next += period;
        co_await async::sleep_until(next);
    }
}

void start_housekeeping(const std::shared_ptr<ApiState>& state) {
    auto steps = housekeeping_steps(state);
    if (steps.empty()) return;
    async::spawn(housekeeping_loop(std::move(steps)));
}

}  // namespace korvane::api
