// What the serving tail reports to the rest of the process: a service became ready, a stop was
// requested. The receiver is installed from above (the event log); without one, reports are dropped.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::platform::service {

struct ServiceEvent {
    std::string type;  // "service.ready", "service.shutdown"
    std::string message;
    nlohmann::json details = nlohmann::json::object();
};

using ServiceEventSink = std::function<void(ServiceEvent)>;

// Replaces the receiver for the rest of the process (null: drop).
void set_service_event_sink(ServiceEventSink sink);

void emit_service_event(ServiceEvent event);

}  // namespace korvane::platform::service
