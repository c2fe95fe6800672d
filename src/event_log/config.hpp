// The `[event_log]` section of the configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include "platform/records/record.hpp"

namespace korvane::event_log {

// Where event-log records go.
enum class EventLogOutputSetting { both, ledger, tracing };

// The `[event_log]` section: the one section with defaults of its own.
struct EventLogConfig {
    // Unset: on exactly when `ledger_url` is set (after the environment overlay).
    std::optional<bool> enabled;
    std::optional<std::string> ledger_url;
    std::optional<std::string> api_token;
    std::string schema = "service_logs";
    std::optional<std::string> source;
    EventLogOutputSetting output = EventLogOutputSetting::both;
    std::uint64_t buffer_max = 1000;
    std::uint64_t flush_interval_secs = 5;
    std::uint64_t health_interval_secs = 60;

    friend bool operator==(const EventLogConfig&, const EventLogConfig&) = default;
};

KORVANE_ENUM(EventLogOutputSetting, "EventLogOutput", "both", "ledger", "tracing")
KORVANE_RECORD(EventLogConfig, "EventLogConfig", skip_unknown,
    field("enabled", &EventLogConfig::enabled),
    field("ledger_url", &EventLogConfig::ledger_url),
    field("api_token", &EventLogConfig::api_token),
    field("schema", &EventLogConfig::schema, default_value("service_logs")),
    field("source", &EventLogConfig::source),
    field("output", &EventLogConfig::output, default_value(EventLogOutputSetting::both)),
    field("buffer_max", &EventLogConfig::buffer_max, default_value(1000), as_usize),
    field("flush_interval_secs", &EventLogConfig::flush_interval_secs, default_value(5)),
    field("health_interval_secs", &EventLogConfig::health_interval_secs, default_value(60)))

}  // namespace korvane::event_log
