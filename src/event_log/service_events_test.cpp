#include "event_log/service_events.hpp"

#include <gtest/gtest.h>

#include "event_log/event_log.hpp"
#include "platform/service/events.hpp"

namespace korvane::event_log {
namespace {

TEST(ServiceEvents, ReportsOfTheServingTailBecomeInfoEventsWithTheirDetails) {
    ASSERT_TRUE(install_facility({.enabled = true, .source = "svc", .output = EventLogOutput::Ledger, .deliver = true}));
    (void)drain_queue();
    platform::service::emit_service_event({.type = "service.ready", .message = "before routing"});
    EXPECT_TRUE(drain_queue().empty());

    route_service_events();
    platform::service::emit_service_event(
        {.type = "service.ready", .message = "ui listening on 127.0.0.1:7", .details = {{"bind", "127.0.0.1:7"}, {"n", 2}}});
    platform::service::emit_service_event({.type = "service.shutdown", .message = "received ctrl-c"});
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].event, "service.ready");
    EXPECT_EQ(q[0].level, EventLevel::Info);
    EXPECT_EQ(q[0].message, "ui listening on 127.0.0.1:7");
    EXPECT_EQ(q[0].detail, R"({"bind":"127.0.0.1:7","n":2})");
    EXPECT_EQ(q[1].event, "service.shutdown");
    EXPECT_EQ(q[1].message, "received ctrl-c");
    platform::service::set_service_event_sink(nullptr);
}

}  // namespace
}  // namespace korvane::event_log
