// Hourly pruning of the identity store: expired and idle sessions, spent reset tokens, old finished
// mail and old audit entries. Runs for the life of the process; no failure ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"

namespace korvane::api {

struct ApiState;

inline constexpr auto housekeeping_period = std::chrono::seconds(3600);

// One pruning step: a blocking store operation returning the rows removed, and its debug message.
struct HousekeepingStep {
    std::string message;
    std::function<Result<std::uint64_t>()> run;
};

// The retention of the audit log in days; below 1 counts as 1.
std::int64_t audit_retention(std::int64_t days);

// The steps of one pass over the state's identity store, in order.
std::vector<HousekeepingStep> housekeeping_steps(const std::shared_ptr<ApiState>& state);

// Runs every step once, in order, each on the blocking pool; a failed step is skipped silently.
platform::async::Task<void> housekeeping_pass(std::vector<HousekeepingStep> steps);
// The task body: a pass at once, then one per period, ticks keeping their first schedule.
platform::async::Task<void> housekeeping_loop(std::vector<HousekeepingStep> steps,
                                              std::chrono::steady_clock::duration period = housekeeping_period);

// Starts the loop detached.
void start_housekeeping(const std::shared_ptr<ApiState>& state);

}  // namespace korvane::api
