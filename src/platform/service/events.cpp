#include "platform/service/events.hpp"

#include <memory>
#include <mutex>

namespace korvane::platform::service {
namespace {

std::mutex g_mu;
std::shared_ptr<const ServiceEventSink> g_sink;

}  // namespace

void set_service_event_sink(ServiceEventSink sink) {
    auto next = sink ? std::make_shared<const ServiceEventSink>(std::move(sink)) : nullptr;
    std::lock_guard lk(g_mu);
    g_sink = std::move(next);
}

void emit_service_event(ServiceEvent event) {
    std::shared_ptr<const ServiceEventSink> sink;
    {
        std::lock_guard lk(g_mu);
        sink = g_sink;
    }
    if (sink) (*sink)(std::move(event));
}

}  // namespace korvane::platform::service
