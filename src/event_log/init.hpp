#pragma once

#include "event_log/event_log.hpp"
#include "event_log/config.hpp"

namespace korvane::event_log {

// Lays the KORVANE_EVENT_LOG_* variables over a copy of the section; the environment wins.
event_log::EventLogConfig apply_event_log_env(event_log::EventLogConfig section);

// The facility settings that a section (after the overlay) stands for.
FacilitySettings resolve_settings(const event_log::EventLogConfig& effective);

// Sets up the process-wide facility from the stored section. Returns whether delivery to the ledger
// is to be started (the emitter task belongs to the runtime that owns the process).
bool init_event_log(const event_log::EventLogConfig& section);

}  // namespace korvane::event_log
