#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::platform::async {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// The process's runtime: one io_context served by a worker pool and one pool for blocking work.
// The blocking pool starts its threads as work arrives, up to its bound, keeping one free for
// timers and short posts: a one-shot command pays only for the threads it uses.
// Beside it, started on first use, one single-threaded context per worker for work that stays on
// one thread (server connections): no strand, no cross-thread hand-off per completion.
// The first runtime constructed becomes the current one until it is destroyed.
namespace detail {

// A thread pool that starts a thread whenever every started one is leased, up to its bound.
class GrowingPool {
public:
    explicit GrowingPool(std::size_t bound);
    ~GrowingPool();
    asio::thread_pool& pool();
    void lease();
    void unlease();
    std::size_t started();
    // Stops the threads and joins them; pending work is dropped.
    void shutdown();

private:
    void grow_to(std::size_t n);  // with mu_ held
    std::size_t bound_;
    std::mutex mu_;
    std::size_t leased_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
    // Last, so work still queued is destroyed, and its leases returned, while the rest is intact.
    asio::thread_pool pool_{0};
};

// One piece of work bound for the blocking pool, from before it is posted until it ends.
class BlockingLease {
public:
    BlockingLease();
    BlockingLease(BlockingLease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    BlockingLease& operator=(BlockingLease&&) = delete;
    ~BlockingLease();

private:
    GrowingPool* pool_;
};

}  // namespace detail

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;           // 0: one per core
        std::size_t blocking_threads = 0;  // the bound; 0: twice the cores, at least 8
    };

    Runtime() : Runtime(Options{}) {}
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    Executor executor() { return io_.get_executor(); }
    // Has at least one thread running once returned.
    asio::thread_pool& blocking_pool();
    std::size_t workers() const { return threads_.size(); }
    // Threads the blocking pool has started so far.
    std::size_t blocking_threads_started();

    // One of the per-worker contexts, in turn; its single thread serialises everything posted to
    // it. Shutdown stops them with the workers.
    Executor pinned_executor();

    // Runs `task` on the runtime and waits for it from a thread that is not one of the workers.
    // Called on a worker (of any runtime) it aborts with a message: the wait would hold the thread
    // that the task may need, and it always hides a coroutine that should await instead.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        refuse_on_worker();
        auto fut = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
        return fut.get();
    }

    // Stops the workers and joins both pools; pending work is dropped.
    void shutdown();

    static Runtime* current();
    // True on a worker thread or a pinned context's thread of a runtime.
    static bool on_worker_thread();

private:
    friend class detail::BlockingLease;
    static void refuse_on_worker();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    detail::GrowingPool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;

    struct Pinned {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
        std::thread thread;
    };
    std::mutex pinned_mu_;
    std::vector<std::unique_ptr<Pinned>> pinned_;  // filled once, under pinned_mu_
    std::atomic<std::size_t> pinned_ready_{0};
    std::atomic<std::size_t> pinned_next_{0};
};

// The blocking pool of the current runtime, or a process-wide fallback pool when none runs. Work
// posted to it directly shares one spare thread: post through blocking() or post_blocking(), which
// start a thread for each piece of work.
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool without waiting for it.
template <class F>
void post_blocking(F fn) {
    asio::post(blocking_pool(), [fn = std::move(fn), lease = detail::BlockingLease()]() mutable { fn(); });
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
// Exceptions thrown by `fn` are rethrown in the caller.
template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Bound to a local first: see the note on temporaries in async.hpp. The lease is taken before
    // the post, so a thread is there for the work when it arrives.
    auto work = [fn = std::move(fn), lease = detail::BlockingLease()]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
            fn();
            co_return;
        } else {
            co_return fn();
        }
    };
    auto op = asio::co_spawn(blocking_pool().get_executor(), std::move(work), asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

// Awaits `task` for at most `d`; on expiry the task is cancelled and nothing is returned.
// Only pass tasks whose cancellation loses nothing (waiting, not consuming).
template <class T>
asio::awaitable<std::optional<T>> timeout(Clock::duration d, asio::awaitable<T> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

// The same for a task without a result: true when it finished in time.
asio::awaitable<bool> timeout(Clock::duration d, asio::awaitable<void> task);

}  // namespace korvane::platform::async
