#include "services/ledger/health.hpp"

#include <chrono>

namespace korvane::ledger {

std::uint64_t ledger_now_ms(platform::env::Env& env) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void TaskHealth::record_ok() { last_ok_ms_.store(ledger_now_ms(*env_), std::memory_order_relaxed); }

void TaskHealth::record_error(std::string message) {
    last_error_ms_.store(ledger_now_ms(*env_), std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    last_error_ = std::move(message);
}

void TaskHealth::record(const Status& outcome) {
    if (outcome) record_ok();
    else record_error(outcome.error().message());
}

TaskHealthSnapshot TaskHealth::snapshot() const {
    TaskHealthSnapshot s;
    s.last_ok_ms = last_ok_ms_.load(std::memory_order_relaxed);
    s.last_error_ms = last_error_ms_.load(std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    s.last_error = last_error_;
    return s;
}

}  // namespace korvane::ledger
