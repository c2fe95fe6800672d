#pragma once

#include <optional>
#include <string>

#include "main/config/tracing.hpp"
#include "platform/base/error.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::services {

// The environment variable whose directives override the `[tracing]` filter.
inline constexpr const char* kLogFilterEnv = "KORVANE_LOG";

// Installs the process-wide logging pipeline from the `[tracing]` section, the environment and the
// command's own overrides (`--log-file`, `--silent`). A second call changes nothing.
Status init_tracing(std::optional<std::string> log_file, bool silent);

// The same, from an explicit section (tests).
Status init_tracing_with(const config::TracingConfig& section, std::optional<std::string> log_file, bool silent);

bool ledger_bridge_enabled(const config::TracingConfig& section);
logging::Level ledger_bridge_level(const config::TracingConfig& section);

// The filter chosen from the environment variable, else the section, else "info".
logging::Filter choose_filter(const config::TracingConfig& section);

// "log.YYYY-MM-DD" for the current UTC day.
std::string daily_log_file_name();

}  // namespace korvane::services
