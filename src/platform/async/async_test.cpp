#include "platform/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform::async {
namespace {

using namespace std::chrono_literals;

#define CO_ASSERT(c)              \
    if (!(c)) {                   \
        ADD_FAILURE() << #c;      \
        co_return;                \
    }

Runtime& rt() {
    static Runtime r(Runtime::Options{.workers = 4, .blocking_threads = 4});
    return r;
}

template <class F>
auto run(F f) {
    return rt().block_on(f());
}

// Yields to other tasks until `cond` holds, e.g. until a spawned task is parked in a primitive;
// gives up after a deadline far beyond any real wait.
template <class Cond>
Task<bool> until(const Cond& cond) {
    const auto deadline = Clock::now() + 30s;
    while (!cond()) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached";
            co_return false;
        }
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
    }
    co_return true;
}

TEST(Runtime, BlockingRunsOffTheWorkersAndReturnsOrThrows) {
    run([]() -> Task<> {
        auto caller = std::this_thread::get_id();
        auto where = [] { return std::pair(std::this_thread::get_id(), 42); };
        auto [tid, v] = co_await blocking(where);
        EXPECT_NE(tid, caller);
        EXPECT_EQ(v, 42);
        bool thrown = false;
        try {
            auto boom = []() -> int { throw std::runtime_error("boom"); };
            co_await blocking(boom);
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(thrown);
    });
}

Task<int> seven() { co_return 7; }

TEST(Runtime, BlockOnWaitsFromOutsideTheWorkersOnly) {
    EXPECT_FALSE(Runtime::on_worker_thread());
    // From the blocking pool the wait is allowed: the workers stay free to run the task.
    int got = run([]() -> Task<int> {
        EXPECT_TRUE(Runtime::on_worker_thread());
        auto job = [] { return std::pair(Runtime::on_worker_thread(), rt().block_on(seven())); };
        auto [on_worker, v] = co_await blocking(job);
        EXPECT_FALSE(on_worker);
        co_return v;
    });
    EXPECT_EQ(got, 7);
}

TEST(RuntimeDeathTest, BlockOnAbortsOnAWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto nested = []() -> Task<int> { co_return rt().block_on(seven()); };
    EXPECT_DEATH(run(nested), "block_on called on a runtime worker thread");
}

TEST(Runtime, BlockingPoolStartsThreadsAsWorkIsLeasedUpToItsBound) {
    detail::GrowingPool pool(3);
    EXPECT_EQ(pool.started(), 0u);
    (void)pool.pool();  // a plain post needs one thread
    EXPECT_EQ(pool.started(), 1u);
    pool.lease();  // the leased work and one spare
    EXPECT_EQ(pool.started(), 2u);
    pool.lease();
    pool.lease();
    EXPECT_EQ(pool.started(), 3u);
    for (int i = 0; i < 3; ++i) pool.unlease();
    pool.shutdown();
    pool.lease();
    EXPECT_EQ(pool.started(), 0u);  // nothing starts once stopped
    pool.unlease();
}

TEST(Runtime, LeasedBlockingWorkRunsSideBySideAndTimersOnThePoolStillFire) {
    // Three jobs that each wait for all three and for a timer on the blocking pool: without a thread
    // per job and one spare, this would never finish.
    struct Shared {
        std::atomic<int> arrived{0};
        std::atomic<bool> released{false};
    };
    auto shared = std::make_shared<Shared>();
    const auto deadline = Clock::now() + 30s;
    auto job = [shared, deadline] {
        shared->arrived.fetch_add(1);
        while (!shared->released.load() && Clock::now() < deadline) std::this_thread::yield();
        return shared->released.load();
    };
    auto timer = std::make_shared<asio::steady_timer>(rt().blocking_pool().get_executor(), 5ms);
    timer->async_wait([shared, deadline, timer](const boost::system::error_code&) {
        while (shared->arrived.load() < 3 && Clock::now() < deadline) std::this_thread::yield();
        shared->released.store(true);
    });
    auto all = run([job]() -> Task<int> {
        using namespace asio::experimental::awaitable_operators;
        auto together = blocking(job) && blocking(job) && blocking(job);
        auto [a, b, c] = co_await std::move(together);
        co_return int(a) + int(b) + int(c);
    });
    EXPECT_EQ(all, 3);
}

TEST(Runtime, TimeoutCancelsSlowWorkAndPassesFastWork) {
    run([]() -> Task<> {
        auto sleeper = []() -> Task<int> {
            co_await sleep(10s);
            co_return 1;
        };
        auto slow = co_await timeout(20ms, sleeper());
        EXPECT_FALSE(slow.has_value());
        auto quick = []() -> Task<int> { co_return 7; };
        auto fast = co_await timeout(10s, quick());
        EXPECT_EQ(fast, 7);
    });
}

TEST(Semaphore, ServesWaitersInArrivalOrderEvenWhenALaterOneWouldFit) {
    run([]() -> Task<> {
        Semaphore sem(0);
        std::vector<std::string> order;
        std::mutex m;
        auto waiter = [&](std::string name, std::size_t n) -> Task<> {
            auto p = co_await sem.acquire(n);
            std::lock_guard lk(m);
            order.push_back(name);
            p->forget();
        };
        auto a = spawn(waiter("a3", 3));
        auto one_queued = [&] { return sem.waiting() == 1; };
        CO_ASSERT(co_await until(one_queued));
        auto b = spawn(waiter("b1", 1));
        auto two_queued = [&] { return sem.waiting() == 2; };
        CO_ASSERT(co_await until(two_queued));
        sem.release(1);  // b1 would fit but a3 is first in line
        EXPECT_EQ(sem.waiting(), 2u);
        EXPECT_TRUE(order.empty());
        sem.release(2);
        co_await a.join();
        EXPECT_EQ(sem.waiting(), 1u);
        EXPECT_EQ(order, std::vector<std::string>{"a3"});
        sem.release(1);
        co_await b.join();
        EXPECT_EQ(order, (std::vector<std::string>{"a3", "b1"}));
        EXPECT_EQ(sem.available(), 0u);
    });
}

TEST(Semaphore, CancelledHeadWaiterUnblocksTheNext) {
    run([]() -> Task<> {
        Semaphore sem(1);
        auto big = spawn([&]() -> Task<bool> { co_return (co_await sem.acquire(5)).has_value(); });
        auto one_queued = [&] { return sem.waiting() == 1; };
        CO_ASSERT(co_await until(one_queued));
        auto small = spawn([&]() -> Task<bool> { co_return (co_await sem.acquire(1)).has_value(); });
        auto two_queued = [&] { return sem.waiting() == 2; };
        CO_ASSERT(co_await until(two_queued));
        EXPECT_FALSE(small.is_finished());
        big.abort();
        auto rb = co_await big.join();
        CO_ASSERT(!rb.has_value());
        EXPECT_TRUE(rb.error().is_cancelled());
        auto rs = co_await small.join();
        EXPECT_TRUE(rs.has_value() && *rs);
        EXPECT_EQ(sem.available(), 1u);  // the small permit came back when its holder ended

        Semaphore closed(0);
        auto w = spawn([&]() -> Task<bool> { co_return (co_await closed.acquire(1)).has_value(); });
        auto parked = [&] { return closed.waiting() == 1; };
        CO_ASSERT(co_await until(parked));
        closed.close();
        EXPECT_FALSE(*co_await w.join());
        EXPECT_FALSE(closed.try_acquire(1).has_value());
    });
}

TEST(Locks, MutexExcludesAndRwLockLetsReadersShareButNotWithWriters) {
    run([]() -> Task<> {
        Mutex mu;
        int inside = 0, max_inside = 0, total = 0;
        TaskSet<void> set;
        for (int i = 0; i < 8; ++i) {
            set.spawn([&]() -> Task<> {
                auto g = co_await mu.lock();
                max_inside = std::max(max_inside, ++inside);
                co_await sleep(1ms);
                --inside;
                ++total;
            });
        }
        while (co_await set.join_next()) {
        }
        EXPECT_EQ(max_inside, 1);
        EXPECT_EQ(total, 8);

        RwLock rw;
        auto r1 = co_await rw.read();
        auto r2 = rw.try_read();
        EXPECT_TRUE(r2.has_value());
        auto writer = spawn([&]() -> Task<> { auto w = co_await rw.write(); });
        auto writer_queued = [&] { return rw.waiting() == 1; };
        CO_ASSERT(co_await until(writer_queued));
        EXPECT_FALSE(rw.try_read().has_value());  // a waiting writer holds back new readers
        r1.unlock();
        r2.reset();
        co_await writer.join();
        EXPECT_TRUE(rw.try_write().has_value());
    });
}

TEST(Channels, OneshotDeliversOrReportsADroppedSender) {
    run([]() -> Task<> {
        auto [tx, rx] = oneshot<std::string>();
        auto t = spawn([rx = std::move(rx)]() mutable -> Task<std::optional<std::string>> { co_return co_await rx.recv(); });
        auto receiver_parked = [&] { return tx.receiver_waiting(); };
        CO_ASSERT(co_await until(receiver_parked));
        EXPECT_TRUE(tx.send("hi").has_value());
        EXPECT_EQ(*co_await t.join(), std::optional<std::string>("hi"));

        auto [tx2, rx2] = oneshot<int>();
        { auto gone = std::move(tx2); }
        EXPECT_EQ(co_await rx2.recv(), std::nullopt);

        auto [tx3, rx3] = oneshot<int>();
        { auto gone = std::move(rx3); }
        EXPECT_FALSE(tx3.send(1).has_value());
    });
}

TEST(Channels, BoundedMpscKeepsOrderAppliesBackPressureAndCloses) {
    run([]() -> Task<> {
        auto [tx, rx] = mpsc<int>(2);
        EXPECT_TRUE(tx.try_send(1).has_value());
        EXPECT_TRUE(tx.try_send(2).has_value());
        EXPECT_FALSE(tx.try_send(3).has_value());  // full
        auto blocked = spawn([tx = tx]() mutable -> Task<bool> { co_return (co_await tx.send(3)).has_value(); });
        auto sender_parked = [&] { return tx.senders_waiting() == 1; };
        CO_ASSERT(co_await until(sender_parked));
        EXPECT_FALSE(blocked.is_finished());
        EXPECT_EQ(co_await rx.recv(), 1);
        EXPECT_TRUE(*co_await blocked.join());
        EXPECT_EQ(co_await rx.recv(), 2);
        EXPECT_EQ(co_await rx.recv(), 3);
        { auto last = std::move(tx); }
        EXPECT_EQ(co_await rx.recv(), std::nullopt);

        auto [tx2, rx2] = mpsc<int>(1);
        { auto gone = std::move(rx2); }
        auto back = co_await tx2.send(5);
        CO_ASSERT(!back.has_value());
        EXPECT_EQ(back.error(), 5);
    });
}

TEST(Channels, BroadcastReportsHowManyALaggingReceiverMissed) {
    run([]() -> Task<> {
        auto [tx, fast] = broadcast<int>(2);
        auto slow = tx.subscribe();
        EXPECT_EQ(tx.send(0), 2u);
        EXPECT_EQ(*co_await fast.recv(), 0);
        for (int i = 1; i < 5; ++i) tx.send(i);
        auto lag = co_await slow.recv();
        CO_ASSERT(!lag.has_value());
        EXPECT_EQ(lag.error().kind, BroadcastRecvError::Kind::lagged);
        EXPECT_EQ(lag.error().missed, 3u);  // 0, 1, 2 were overwritten
        EXPECT_EQ(*co_await slow.recv(), 3);
        EXPECT_EQ(*co_await slow.recv(), 4);

        auto waiting = spawn([rx = std::move(slow)]() mutable -> Task<int> { co_return *co_await rx.recv(); });
        auto receiver_parked = [&] { return tx.receivers_waiting() == 1; };
        CO_ASSERT(co_await until(receiver_parked));
        tx.send(5);
        EXPECT_EQ(*co_await waiting.join(), 5);

        auto late = tx.subscribe();
        { auto gone = std::move(tx); }
        auto closed = co_await late.recv();
        CO_ASSERT(!closed.has_value());
        EXPECT_EQ(closed.error().kind, BroadcastRecvError::Kind::closed);
    });
}

TEST(Tasks, JoinGivesResultsCancellationAndEscapedExceptions) {
    run([]() -> Task<> {
        auto ok = spawn([]() -> Task<int> { co_return 3; });
        EXPECT_EQ(*co_await ok.join(), 3);

        auto boom = spawn([]() -> Task<int> {
            co_await sleep(1ms);
            throw std::runtime_error("bad");
        });
        auto rb = co_await boom.join();
        CO_ASSERT(!rb.has_value());
        EXPECT_EQ(rb.error().kind, JoinError::Kind::panicked);
        EXPECT_EQ(rb.error().to_error().message(), "task panicked: bad");

        Event started;
        auto forever = spawn([&]() -> Task<> {
            started.set();
            co_await sleep(1h);
        });
        co_await started.wait();
        forever.abort();
        auto rf = co_await forever.join();
        CO_ASSERT(!rf.has_value());
        EXPECT_TRUE(rf.error().is_cancelled());
    });
}

TEST(Tasks, TaskSetCollectsResultsAndAbortsTheRestWhenDestroyed) {
    run([]() -> Task<> {
        Semaphore unwound(0);
        struct Guard {
            Semaphore* s;
            ~Guard() { s->release(1); }
        };
        {
            TaskSet<int> set;
            for (int i = 0; i < 3; ++i) set.spawn([i]() -> Task<int> { co_return i; });
            for (int i = 0; i < 3; ++i) {
                set.spawn([&unwound]() -> Task<int> {
                    Guard g{&unwound};
                    co_await sleep(1h);
                    co_return -1;
                });
            }
            int sum = 0;
            for (int i = 0; i < 3; ++i) sum += **co_await set.join_next();
            EXPECT_EQ(sum, 3);
            EXPECT_EQ(set.size(), 3u);
        }
        auto all = co_await timeout(5s, unwound.acquire(3));
        EXPECT_TRUE(all.has_value());

        TaskSet<void> empty;
        EXPECT_EQ(co_await empty.join_next(), std::nullopt);
    });
}

TEST(Event, WakesEveryWaiterOnce) {
    run([]() -> Task<> {
        Event ev;
        std::atomic<int> woke = 0;
        TaskSet<void> set;
        for (int i = 0; i < 5; ++i) set.spawn([&]() -> Task<> {
            co_await ev.wait();
            ++woke;
        });
        auto all_parked = [&] { return ev.waiting() == 5; };
        CO_ASSERT(co_await until(all_parked));
        EXPECT_EQ(woke, 0);
        ev.set();
        while (co_await set.join_next()) {
        }
        EXPECT_EQ(woke, 5);
        co_await ev.wait();  // already set: no wait
    });
}

}  // namespace
}  // namespace korvane::platform::async
