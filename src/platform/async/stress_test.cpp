// Many tasks on the multi-threaded runtime against each primitive, in bounded counts, checking the
// invariants a lost wakeup or a race would break: every task ends, exclusion holds, counts add up.
#include "platform/async/async.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace korvane::platform::async {
namespace {

Runtime& rt() {
    static Runtime r(Runtime::Options{.workers = 4, .blocking_threads = 2});
    return r;
}

// Gives other tasks a chance to run between steps.
Task<> yield() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

template <class T>
Task<> join_all(std::vector<JoinHandle<T>>& handles) {
    for (auto& h : handles) co_await h.join();
}

TEST(AsyncStress, MutexAndRwLockKeepExclusionAndEveryTaskEnds) {
    static constexpr int tasks = 48, rounds = 100;
    rt().block_on([]() -> Task<> {
        Mutex mu;
        long counter = 0;  // written only under mu
        std::atomic<int> inside{0}, worst{0};
        std::vector<JoinHandle<void>> handles;
        for (int t = 0; t < tasks; ++t) {
            auto body = [&]() -> Task<> {
                for (int i = 0; i < rounds; ++i) {
                    auto g = co_await mu.lock();
                    int now = ++inside;
                    worst = std::max(worst.load(), now);
                    long seen = counter;
                    co_await yield();
                    counter = seen + 1;
                    --inside;
                }
            };
            handles.push_back(spawn(std::move(body)));
        }
        co_await join_all(handles);
        EXPECT_EQ(counter, long{tasks} * rounds);
        EXPECT_EQ(worst.load(), 1);

        RwLock rw;
        std::atomic<int> readers{0}, writers{0}, bad{0}, reads{0}, writes{0};
        handles.clear();
        for (int t = 0; t < tasks; ++t) {
            const bool writer = t % 6 == 0;
            auto body = [&, writer]() -> Task<> {
                for (int i = 0; i < rounds; ++i) {
                    if (writer) {
                        auto g = co_await rw.write();
                        if (++writers != 1 || readers.load() != 0) ++bad;
                        co_await yield();
                        --writers;
                        ++writes;
                    } else {
                        auto g = co_await rw.read();
                        ++readers;
                        if (writers.load() != 0) ++bad;
                        co_await yield();
                        --readers;
                        ++reads;
                    }
                }
            };
            handles.push_back(spawn(std::move(body)));
        }
        co_await join_all(handles);
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(reads.load() + writes.load(), tasks * rounds);
        EXPECT_EQ(writes.load(), 8 * rounds);
    }());
}

TEST(AsyncStress, SemaphoreNeverLendsMoreThanItHoldsAndGetsEveryPermitBack) {
    static constexpr std::size_t permits = 10;
    static constexpr int tasks = 48, rounds = 100;
    rt().block_on([]() -> Task<> {
        Semaphore sem(permits);
        std::atomic<long> in_use{0}, worst{0}, granted{0};
        std::vector<JoinHandle<void>> handles;
        for (int t = 0; t < tasks; ++t) {
            const std::size_t want = 1 + static_cast<std::size_t>(t) % 5;
            auto body = [&, want]() -> Task<> {
                for (int i = 0; i < rounds; ++i) {
                    auto p = co_await sem.acquire(want);
                    if (!p) co_return;
                    long now = in_use += static_cast<long>(want);
                    worst = std::max(worst.load(), now);
                    co_await yield();
                    in_use -= static_cast<long>(want);
                    ++granted;
                }
            };
            handles.push_back(spawn(std::move(body)));
        }
        co_await join_all(handles);
        EXPECT_LE(worst.load(), long{permits});
        EXPECT_EQ(granted.load(), long{tasks} * rounds);
        EXPECT_EQ(sem.available(), permits);
    }());
}

TEST(AsyncStress, ChannelsDeliverEveryValueInOrderAndCloseAfterTheLastSender) {
    static constexpr int producers = 16, per_producer = 300, subscribers = 8, messages = 300;
    rt().block_on([]() -> Task<> {
        auto [tx, rx] = mpsc<std::pair<int, int>>(8);
        std::vector<JoinHandle<void>> handles;
        for (int p = 0; p < producers; ++p) {
            auto body = [p, out = tx]() mutable -> Task<> {
                for (int i = 0; i < per_producer; ++i) {
                    std::pair<int, int> item(p, i);
                    auto sent = co_await out.send(std::move(item));
                    if (!sent) co_return;
                }
            };
            handles.push_back(spawn(std::move(body)));
        }
        { auto last = std::move(tx); }  // the channel closes when the producers end
        std::map<int, int> next;  // per producer, the sequence number expected next
        int received = 0, out_of_order = 0;
        for (;;) {
            auto item = co_await rx.recv();
            if (!item) break;
            if (item->second != next[item->first]) ++out_of_order;
            next[item->first] = item->second + 1;
            ++received;
        }
        co_await join_all(handles);
        EXPECT_EQ(received, producers * per_producer);
        EXPECT_EQ(out_of_order, 0);

        auto [btx, first] = broadcast<int>(messages);
        std::vector<BroadcastReceiver<int>> receivers;
        receivers.push_back(std::move(first));
        for (int s = 1; s < subscribers; ++s) receivers.push_back(btx.subscribe());
        std::vector<JoinHandle<std::vector<int>>> readers;
        for (auto& r : receivers) {
            auto body = [rx = std::move(r)]() mutable -> Task<std::vector<int>> {
                std::vector<int> got;
                for (;;) {
                    bool more = false;
                    {
                        auto v = co_await rx.recv();
                        if (v) {
                            got.push_back(*v);
                            more = true;
                        }
                    }
                    if (!more) break;
                }
                co_return got;
            };
            readers.push_back(spawn(std::move(body)));
        }
        for (int i = 0; i < messages; ++i) {
            btx.send(i);
            if (i % 16 == 0) co_await yield();
        }
        { auto gone = std::move(btx); }
        std::vector<int> want(messages);
        for (int i = 0; i < messages; ++i) want[static_cast<std::size_t>(i)] = i;
        for (auto& h : readers) {
            std::vector<int> got;
            {
                auto r = co_await h.join();
                if (r) got = std::move(*r);
            }
            EXPECT_EQ(got, want);
        }
    }());
}

}  // namespace
}  // namespace korvane::platform::async
