// The quarantine of rejected events: one JSON line per reject in `schema=<id>/date=<day>/rejects.jsonl`
// under its root, a byte cap per schema and day, the newest records back for the tail route, and
// removal of day directories past their retention. It never fails its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/json/json.hpp"
#include "services/ledger/config.hpp"

namespace korvane::ledger {

class Quarantine {
public:
    Quarantine(platform::env::Env& env, const LedgerQuarantineSettings& settings);

    void record_reject(std::string_view schema_id, std::string_view reason, std::string_view message,
                       std::optional<std::string_view> raw, const platform::json::Value* event);

    // Up to `limit` records of one schema, newest first.
    std::vector<platform::json::Value> tail(std::string_view schema_id, std::size_t limit) const;

    // Removes day directories at least `retention_days` old; returns how many.
    std::uint64_t retention_sweep();
    std::uint64_t retention_sweep_at(std::chrono::sys_days today);

    bool enabled() const { return enabled_; }
    const std::filesystem::path& root() const { return root_; }
    std::uint64_t quarantined() const { return quarantined_.load(std::memory_order_relaxed); }
    std::uint64_t quarantine_dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct DayFile {
        platform::env::File file;
        std::uint64_t bytes = 0;
        bool cap_warned = false;
    };

    platform::env::Env* env_;
    bool enabled_;
    std::filesystem::path root_;
    bool include_payload_;
    std::optional<std::uint64_t> max_bytes_per_day_;
    std::optional<std::uint32_t> retention_days_;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, DayFile> files_;
    std::atomic<std::uint64_t> quarantined_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// "%Y-%m-%d" of a UTC day.
std::string utc_day_text(std::chrono::system_clock::time_point t);

}  // namespace korvane::ledger
