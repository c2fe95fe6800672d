#include "platform/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace korvane::platform::async {

namespace {

std::atomic<Runtime*> g_current{nullptr};
thread_local bool t_worker = false;

std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::size_t blocking_size(std::size_t requested) {
    return requested ? requested : std::max<std::size_t>(8, 2 * cores());
}

detail::GrowingPool& fallback_pool() {
    static detail::GrowingPool pool(blocking_size(0));
    return pool;
}

}  // namespace

namespace detail {

GrowingPool::GrowingPool(std::size_t bound) : bound_(std::max<std::size_t>(1, bound)) {}

GrowingPool::~GrowingPool() { shutdown(); }

void GrowingPool::grow_to(std::size_t n) {
    n = std::min(n, bound_);
    while (!stopped_ && threads_.size() < n) threads_.emplace_back([this] { pool_.attach(); });
}

asio::thread_pool& GrowingPool::pool() {
    {
        std::lock_guard lk(mu_);
        if (threads_.empty()) grow_to(1);
    }
    return pool_;
}

void GrowingPool::lease() {
    std::lock_guard lk(mu_);
    ++leased_;
    grow_to(leased_ + 1);
}

void GrowingPool::unlease() {
    std::lock_guard lk(mu_);
    --leased_;
}

std::size_t GrowingPool::started() {
    std::lock_guard lk(mu_);
    return threads_.size();
}

void GrowingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
        threads.swap(threads_);
    }
    pool_.stop();
    for (auto& t : threads) t.join();
    pool_.join();
}

BlockingLease::BlockingLease() {
    auto* rt = Runtime::current();
    pool_ = rt ? &rt->blocking_ : &fallback_pool();
    pool_->lease();
}

BlockingLease::~BlockingLease() {
    if (pool_) pool_->unlease();
}

}  // namespace detail

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.workers ? options.workers : cores())),
      guard_(asio::make_work_guard(io_)),
      blocking_(blocking_size(options.blocking_threads)) {
    std::size_t n = options.workers ? options.workers : cores();
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] {
            t_worker = true;
            io_.run();
        });
    Runtime* expected = nullptr;
    g_current.compare_exchange_strong(expected, this);
}

namespace {

// Pending operations of one context can own objects of another (an accept on the shared context
// yields a socket of a pinned one), so every context abandons its operations before any is destroyed.
struct ContextShutdown : asio::execution_context {
    static void run(asio::execution_context& c) { (c.*(&ContextShutdown::shutdown))(); }
};

}  // namespace

Runtime::~Runtime() {
    shutdown();
    ContextShutdown::run(io_);
    for (auto& p : pinned_) ContextShutdown::run(p->io);
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Executor Runtime::pinned_executor() {
    std::size_t n = pinned_ready_.load(std::memory_order_acquire);
    if (n == 0) {
        std::lock_guard lk(pinned_mu_);
        if (stopped_) return executor();
        if (pinned_.empty()) {
            std::size_t count = std::max<std::size_t>(1, threads_.size());
            for (std::size_t i = 0; i < count; ++i) {
                auto p = std::make_unique<Pinned>();
                p->thread = std::thread([io = &p->io] {
                    t_worker = true;
                    io->run();
                });
                pinned_.push_back(std::move(p));
            }
            pinned_ready_.store(pinned_.size(), std::memory_order_release);
        }
        n = pinned_.size();
    }
    std::size_t i = pinned_next_.fetch_add(1, std::memory_order_relaxed) % n;
    return pinned_[i]->io.get_executor();
}

void Runtime::shutdown() {
    if (stopped_) return;
    {
        std::lock_guard lk(pinned_mu_);
        stopped_ = true;
    }
    guard_.reset();
    io_.stop();
    for (auto& p : pinned_) {
        p->guard.reset();
        p->io.stop();
    }
    for (auto& t : threads_) t.join();
    for (auto& p : pinned_) p->thread.join();
    blocking_.shutdown();
}

asio::thread_pool& Runtime::blocking_pool() { return blocking_.pool(); }

std::size_t Runtime::blocking_threads_started() { return blocking_.started(); }

Runtime* Runtime::current() { return g_current.load(); }

bool Runtime::on_worker_thread() { return t_worker; }

void Runtime::refuse_on_worker() {
    if (!t_worker) return;
    std::fputs("fatal: block_on called on a runtime worker thread; await the task instead\n", stderr);
    std::fflush(stderr);
    std::abort();
}

asio::thread_pool& blocking_pool() {
    if (auto* rt = Runtime::current()) return rt->blocking_pool();
    return fallback_pool().pool();
}

asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point tp) {
    asio::steady_timer t(co_await asio::this_coro::executor, tp);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> timeout(Clock::duration d, asio::awaitable<void> task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

}  // namespace korvane::platform::async
