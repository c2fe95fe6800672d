#include "platform/service/shutdown.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <mutex>

#include <boost/asio/use_future.hpp>

#include "platform/service/events.hpp"
#include "platform/logging/logging.hpp"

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

async::Runtime& rt() {
    static async::Runtime r(async::Runtime::Options{.workers = 2, .blocking_threads = 2});
    return r;
}

// Polls a condition the code under test exposes (waiter counts), never a fixed pause.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

template <class T>
std::future<T> run(async::Task<T> t) {
    return boost::asio::co_spawn(rt().executor(), std::move(t), boost::asio::use_future);
}

struct ShutdownLines {
    std::mutex mu;
    int count = 0;
    ShutdownLines() {
        logging::set_sink(
            [this](const logging::Record& r) {
                if (r.target == "korvane::services" && r.message == "shutdown: received ctrl-c") {
                    std::lock_guard lk(mu);
                    ++count;
                }
            },
            logging::Level::Trace);
        set_service_event_sink(collect_event);
    }
    ~ShutdownLines() { logging::set_sink(nullptr, logging::Level::Info); }
    int lines() {
        std::lock_guard lk(mu);
        return count;
    }
    static std::size_t events() {
        std::size_t n = 0;
        for (const auto& e : drain_events()) n += e.type == "service.shutdown";
        return n;
    }
};

TEST(CtrlC, OneInterruptReachesEveryListenerOnceAndOnlyListenersInstalledBeforeIt) {
    ShutdownLines seen;
    auto a = run(wait_for_ctrl_c());
    auto b = run(wait_for_ctrl_c());
    ASSERT_TRUE(eventually([] { return detail::ctrl_c_waiters() == 2; }));
    EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);
    ::raise(SIGINT);
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(seen.lines(), 2);
    EXPECT_EQ(ShutdownLines::events(), 2u);

    // A listener installed after the interrupt waits for the next one.
    auto later = run(wait_for_ctrl_c());
    EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
    ::raise(SIGTERM);
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(seen.lines(), 3);
}

TEST(CtrlC, AListenerThatCannotBeInstalledIsAnErrorNotAnInterrupt) {
    ShutdownLines seen;
    detail::fail_listener_install(true);
    auto r = run(wait_for_ctrl_c());
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    auto st = r.get();
    detail::fail_listener_install(false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "install interrupt handler: refused");
    EXPECT_EQ(seen.lines(), 0);
    EXPECT_EQ(ShutdownLines::events(), 0u);
}

TEST(ShutdownFlag, ReleasesReadersWhenRaisedOrClosed) {
    // Raised: waiting readers and readers that come later finish.
    {
        auto [writer, reader] = shutdown_flag();
        auto waiting = run(wait_for_shutdown(reader));
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        writer.store(false);
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        writer.store(true);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(reader.is_set());
        auto late = run(wait_for_shutdown(writer.subscribe()));
        ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    }
    // Without readers a store changes nothing.
    {
        auto [writer, reader] = shutdown_flag();
        { auto gone = std::move(reader); }
        writer.store(true);
        EXPECT_FALSE(writer.subscribe().is_set());
    }
    // Closed while false: released all the same.
    {
        std::optional<ShutdownWriter> writer;
        auto [w, reader] = shutdown_flag();
        writer.emplace(std::move(w));
        auto waiting = run(wait_for_shutdown(reader));
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        writer.reset();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(reader.is_set());
    }
}

TEST(ShutdownFlag, TheNotifierRaisesOnInterruptAndReleasesReadersSilentlyWhenCancelled) {
    ShutdownLines seen;
    {
        auto [writer, reader] = shutdown_flag();
        auto listener = listen_for_ctrl_c();
        ASSERT_TRUE(listener);
        auto notifier = async::spawn(rt().executor(), notify_shutdown_waiters(std::move(writer), *listener));
        auto first = run(wait_for_shutdown(reader));
        auto second = run(wait_for_shutdown(reader));
        ASSERT_TRUE(eventually([&reader] { return reader.waiting() == 2; }));
        notifier.abort();
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(reader.is_set());
    }
    EXPECT_EQ(seen.lines(), 0);
    EXPECT_EQ(ShutdownLines::events(), 0u);

    auto [writer, reader] = shutdown_flag();
    auto listener = listen_for_ctrl_c();
    ASSERT_TRUE(listener);
    auto notifier = async::spawn(rt().executor(), notify_shutdown_waiters(std::move(writer), *listener));
    auto waiting = run(wait_for_shutdown(reader));
    ASSERT_TRUE(eventually([&reader] { return reader.waiting() == 1 && detail::ctrl_c_waiters() == 1; }));
    ::raise(SIGINT);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reader.is_set());
    EXPECT_EQ(seen.lines(), 1);
    EXPECT_EQ(ShutdownLines::events(), 1u);
}

}  // namespace
}  // namespace korvane::platform::service
