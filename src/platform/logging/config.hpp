#pragma once

#include <optional>
#include <string>
#include "platform/records/record.hpp"

namespace korvane::logging {

// Console format of the log output.
enum class TracingFormat { compact, pretty, json };

// The `[tracing]` section. Every key optional; the logging set-up applies the defaults
// (filter "info", compact, console output, colours on, bridge off at info).
struct TracingConfig {
    std::optional<std::string> filter;
    std::optional<TracingFormat> format;
    std::optional<std::string> log_file;
    std::optional<bool> silent;
    std::optional<bool> ansi;
    std::optional<bool> ledger_bridge;
    std::optional<std::string> ledger_level;

    friend bool operator==(const TracingConfig&, const TracingConfig&) = default;
};

KORVANE_ENUM(TracingFormat, "TracingFormat", "compact", "pretty", "json")
KORVANE_RECORD(TracingConfig, "TracingConfig", skip_unknown,
    field("filter", &TracingConfig::filter),
    field("format", &TracingConfig::format),
    field("log_file", &TracingConfig::log_file),
    field("silent", &TracingConfig::silent),
    field("ansi", &TracingConfig::ansi),
    field("ledger_bridge", &TracingConfig::ledger_bridge),
    field("ledger_level", &TracingConfig::ledger_level))

}  // namespace korvane::logging
