// The process's logging set-up: the `[tracing]` section, the console and daily-file sinks.
// Depends on platform/base, platform/records (the section's record) and fmt only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/logging/config.hpp"
#include "platform/base/error.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::logging {

// The environment variable whose directives override the `[tracing]` filter.
inline constexpr const char* kLogFilterEnv = "KORVANE_LOG";

// Installs the process-wide logging pipeline from the `[tracing]` section, the environment and the
// command's own overrides (`--log-file`, `--silent`), plus `extra_sinks` after the console or file
// one. A second call changes nothing.
Status init_logging(const TracingConfig& section, std::optional<std::string> log_file, bool silent,
                    std::vector<Sink> extra_sinks = {});

// The filter chosen from the environment variable, else the section, else "info".
logging::Filter choose_filter(const logging::TracingConfig& section);

// "log.YYYY-MM-DD" for the current UTC day.
std::string daily_log_file_name();

}  // namespace korvane::logging
