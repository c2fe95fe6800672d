#include "platform/service/serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "platform/service/events.hpp"
#include "platform/http/test_support.hpp"
#include "platform/service/shutdown.hpp"

namespace korvane::platform::service {
namespace {

// The serving tail's reports, as the event log would receive them.
std::mutex g_events_mu;
std::vector<ServiceEvent> g_events;

void collect_event(ServiceEvent e) {
    std::lock_guard lk(g_events_mu);
    g_events.push_back(std::move(e));
}

std::vector<ServiceEvent> drain_events() {
    std::lock_guard lk(g_events_mu);
    return std::exchange(g_events, {});
}


using namespace std::chrono_literals;
namespace async = platform::async;
namespace http = platform::http;
using http::testing::rt;

// Log lines as "target LEVEL message fields", and the events queued for the ledger.
class Observed {
public:
    Observed() {
        rt();  // the runtime the services run on
        logging::set_sink(
            [this](const logging::Record& r) {
                std::lock_guard lk(mu_);
                lines_.push_back(std::string(r.target) + " " + logging::compact_line(r));
            },
            logging::Level::Trace);
        set_service_event_sink(collect_event);
    }
    ~Observed() { logging::set_sink(nullptr, logging::Level::Info); }

    std::vector<std::string> lines_with(std::string_view needle) {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<ServiceEvent> events(std::string_view type) {
        std::lock_guard lk(mu_);
        for (auto& e : drain_events()) events_.push_back(std::move(e));
        std::vector<ServiceEvent> out;
        for (const auto& e : events_)
            if (e.type == type) out.push_back(e);
        return out;
    }
    // The event follows the log line; wait until `n` of them have arrived.
    std::vector<ServiceEvent> wait_for_events(std::string_view type, std::size_t n,
                                                  std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        auto got = events(type);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            got = events(type);
        }
        return got;
    }
    bool wait_for_line(std::string_view needle, std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (!lines_with(needle).empty()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<ServiceEvent> events_;
};

unsigned short free_port() {
    boost::asio::io_context io;
    http::tcp::acceptor a(io, http::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Handlers count their entries so tests know a request is in flight without pausing.
std::atomic<int> g_slow_entered{0};
std::atomic<int> g_hang_entered{0};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

http::Router service_router() {
    http::Router r;
    r.get("/ping", [](http::Request&) -> async::Task<http::Response> { co_return http::Response::text(http::status::ok, "pong"); });
    r.get("/slow", [](http::Request&) -> async::Task<http::Response> {
        ++g_slow_entered;
        co_await async::sleep(400ms);
        co_return http::Response::text(http::status::ok, "done");
    });
    r.get("/hang", [](http::Request&) -> async::Task<http::Response> {
        ++g_hang_entered;
        co_await async::sleep(60s);
        co_return http::Response::text(http::status::ok, "never");
    });
    return r;
}

ServeOptions insights(std::string bind) {
    ServeOptions o;
    o.service = "insights";
    o.bind = std::move(bind);
    o.listening_message = "korvane insights listening";
    o.ready_message = "insights listening on {}";
    return o;
}

std::future<Status> start(ServeOptions o) {
    return boost::asio::co_spawn(rt().executor(), serve_service(std::move(o), service_router()), boost::asio::use_future);
}

TEST(Serve, AnnouncesOnceBoundServesAndEndsCleanlyOnEitherSignal) {
    Observed seen;
    int round = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        ++round;
        unsigned short port = free_port();
        std::string addr = "127.0.0.1:" + std::to_string(port);
        auto done = start(insights(addr));
        ASSERT_TRUE(seen.wait_for_line("korvane insights listening addr=" + addr));
        EXPECT_EQ(seen.lines_with("korvane::services::insights INFO korvane insights listening").size(),
                  static_cast<std::size_t>(round));
        auto ready = seen.wait_for_events("service.ready", static_cast<std::size_t>(round));
        ASSERT_EQ(ready.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(ready.back().message, "insights listening on " + addr);
        EXPECT_EQ(ready.back().details.dump(), "{\"bind\":\"" + addr + "\"}");
        EXPECT_EQ(http::testing::fetch(port, http::verb::get, "/ping").body, "pong");

        // A request in flight at the interrupt still gets its answer.
        const int before = g_slow_entered.load();
        std::thread slow([&] { EXPECT_EQ(http::testing::fetch(port, http::verb::get, "/slow").body, "done"); });
        ASSERT_TRUE(eventually([&] { return g_slow_entered.load() > before; }));
        ::kill(::getpid(), sig);
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(done.get());
        slow.join();
        EXPECT_EQ(seen.lines_with("korvane::services INFO shutdown: received ctrl-c").size(),
                  static_cast<std::size_t>(round));
        auto shut = seen.wait_for_events("service.shutdown", static_cast<std::size_t>(round));
        ASSERT_EQ(shut.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(shut.back().message, "received ctrl-c");
    }
}

TEST(Serve, PortZeroIsAnnouncedAsConfiguredAndIPv6IsBracketed) {
    Observed seen;
    auto o = insights("[::1]:0");
    o.service = "ui";
    o.listening_message = "korvane ui listening";
    o.log_fields = {{"static_dir", "(embedded)"}};
    o.ready_message = "ui listening on {}";
    auto done = start(std::move(o));
    if (!seen.wait_for_line("listening")) {
        // No IPv6 loopback on this machine.
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        GTEST_SKIP() << done.get().error().message();
    }
    EXPECT_EQ(seen.lines_with("korvane ui listening")[0],
              "korvane::services::ui INFO korvane ui listening addr=[::1]:0 static_dir=(embedded)");
    EXPECT_EQ(seen.events("service.ready")[0].message, "ui listening on [::1]:0");
    ::raise(SIGINT);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(Serve, FailuresBeforeTheAnnouncementAnnounceNothing) {
    Observed seen;
    http::testing::TestServer occupied(service_router());
    struct Case {
        std::string bind;
        std::string parse_context;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + std::to_string(occupied.port), "", "bind 127.0.0.1:" + std::to_string(occupied.port)},
        {"localhost:8084", "", "invalid socket address: localhost:8084"},
        {"127.0.0.1", "parse metrics bind", "parse metrics bind"},
    };
    for (const auto& c : cases) {
        auto o = insights(c.bind);
        o.parse_context = c.parse_context;
        auto done = start(std::move(o));
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << c.bind;
        auto r = done.get();
        ASSERT_FALSE(r) << c.bind;
        EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    }
    detail::fail_listener_install(true);
    auto done = start(insights("127.0.0.1:" + std::to_string(free_port())));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto r = done.get();
    detail::fail_listener_install(false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("interrupt"), std::string::npos);

    EXPECT_TRUE(seen.lines_with("listening").empty());
    EXPECT_TRUE(seen.events("service.ready").empty());
}

TEST(Serve, HostNamesResolveWhenAllowed) {
    Observed seen;
    unsigned short port = free_port();
    ServeOptions o;
    o.service = "toolhost";
    o.bind = "localhost:" + std::to_string(port);
    o.listening_message = "toolhost ready";
    o.log_fields = {{"plugin", "demo"}};
    o.ready_message = "toolhost online";
    o.ready_details = {{"plugin", "demo"}};
    o.resolve_host_names = true;
    auto done = start(std::move(o));
    ASSERT_TRUE(seen.wait_for_line("toolhost ready"));
    EXPECT_EQ(seen.lines_with("toolhost ready")[0],
              "korvane::services::toolhost INFO toolhost ready bind=localhost:" + std::to_string(port) + " plugin=demo");
    auto ready = seen.events("service.ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].message, "toolhost online");
    EXPECT_EQ(ready[0].details.dump(), "{\"bind\":\"localhost:" + std::to_string(port) + "\",\"plugin\":\"demo\"}");
    ::raise(SIGINT);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(Serve, BoundedDrainGivesUpOnLongLivedConnectionsAndSucceeds) {
    Observed seen;
    for (bool hang : {false, true}) {
        unsigned short port = free_port();
        auto o = insights("127.0.0.1:" + std::to_string(port));
        o.shutdown = ShutdownMode::grace;
        o.grace = 300ms;
        auto done = start(std::move(o));
        ASSERT_TRUE(seen.wait_for_line(":" + std::to_string(port)));
        std::optional<http::testing::RawClient> client;
        if (hang) {
            client.emplace(port);
            const int before = g_hang_entered.load();
            client->send_raw("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(eventually([&] { return g_hang_entered.load() > before; }));
        }
        auto t0 = std::chrono::steady_clock::now();
        ::raise(SIGINT);
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(done.get());
        auto took = std::chrono::steady_clock::now() - t0;
        auto warned = seen.lines_with("graceful shutdown deadline elapsed");
        if (hang) {
            EXPECT_GE(took, 250ms);
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0],
                      "korvane::services WARN graceful shutdown deadline elapsed; closing long-lived connections "
                      "grace_secs=0.3");
        } else {
            EXPECT_TRUE(warned.empty());
        }
    }
    EXPECT_EQ(seen.events("service.shutdown").size(), 2u);
}

}  // namespace
}  // namespace korvane::platform::service
