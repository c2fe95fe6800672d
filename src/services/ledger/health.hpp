// The ledger's counters since start-up and the last-outcome record of each background path.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/records/record.hpp"

namespace korvane::ledger {

// Wall-clock milliseconds since the epoch, truncated.
std::uint64_t ledger_now_ms(platform::env::Env& env);

struct TaskHealthSnapshot {
    std::uint64_t last_ok_ms = 0;
    std::uint64_t last_error_ms = 0;
    std::optional<std::string> last_error;
};
KORVANE_RECORD(TaskHealthSnapshot, "TaskHealthSnapshot", skip_unknown,
    KV_FIELD(TaskHealthSnapshot, last_ok_ms),
    KV_FIELD(TaskHealthSnapshot, last_error_ms),
    KV_FIELD(TaskHealthSnapshot, last_error, skip_if_absent))

struct TasksSnapshot {
    TaskHealthSnapshot flush;
    TaskHealthSnapshot compact;
    TaskHealthSnapshot vacuum;
    TaskHealthSnapshot ttl;
};
KORVANE_RECORD(TasksSnapshot, "TasksSnapshot", skip_unknown,
    KV_FIELD(TasksSnapshot, flush),
    KV_FIELD(TasksSnapshot, compact),
    KV_FIELD(TasksSnapshot, vacuum),
    KV_FIELD(TasksSnapshot, ttl))

class TaskHealth {
public:
    explicit TaskHealth(platform::env::Env& env) : env_(&env) {}
    void record_ok();
    void record_error(std::string message);
    // A failure records its outermost message only.
    void record(const Status& outcome);
    TaskHealthSnapshot snapshot() const;

private:
    platform::env::Env* env_;
    std::atomic<std::uint64_t> last_ok_ms_{0};
    std::atomic<std::uint64_t> last_error_ms_{0};
    mutable std::mutex mu_;
    std::optional<std::string> last_error_;
};

struct TaskHealthSet {
    explicit TaskHealthSet(platform::env::Env& env) : flush(env), compact(env), vacuum(env), ttl(env) {}
    TaskHealth flush;
    TaskHealth compact;
    TaskHealth vacuum;
    TaskHealth ttl;
    TasksSnapshot snapshot() const { return {flush.snapshot(), compact.snapshot(), vacuum.snapshot(), ttl.snapshot()}; }
};

struct IngestCounters {
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> flushed_rows{0};
    std::atomic<std::uint64_t> flushed_files{0};
    std::atomic<std::uint64_t> last_flush_ms{0};
    std::atomic<std::uint64_t> vacuum_files_deleted{0};
    std::atomic<std::uint64_t> last_vacuum_ms{0};
    std::atomic<std::uint64_t> ts_fallback_minted{0};
    std::atomic<std::uint64_t> ttl_files_removed{0};
};

}  // namespace korvane::ledger
