// The bridge from log records to the event log, and the logging set-up that installs it when the
// `[tracing]` section or the environment asks for it.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/logging/config.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::event_log {

// Installs the process-wide logging pipeline from the `[tracing]` section, the environment and the
// command's own overrides (`--log-file`, `--silent`), with the bridge when it is switched on. A second
// call changes nothing.
Status init_tracing_with(const logging::TracingConfig& section, std::optional<std::string> log_file, bool silent);

bool ledger_bridge_enabled(const logging::TracingConfig& section);
logging::Level ledger_bridge_level(const logging::TracingConfig& section);

}  // namespace korvane::event_log
