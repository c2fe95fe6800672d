#pragma once

// Routes the serving tail's reports ("service.ready", "service.shutdown") into the event log as info
// events with their details.
namespace korvane::event_log {

void route_service_events();

}  // namespace korvane::event_log
