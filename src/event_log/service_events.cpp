#include "event_log/service_events.hpp"

#include "event_log/event_log.hpp"
#include "platform/service/events.hpp"

namespace korvane::event_log {

void route_service_events() {
    platform::service::set_service_event_sink([](platform::service::ServiceEvent e) {
        auto b = EventBuilder::info(e.type, std::move(e.message));
        for (auto& [k, v] : e.details.items()) b = std::move(b).detail_value(k, v);
        std::move(b).emit();
    });
}

}  // namespace korvane::event_log
