#pragma once

#include "platform/async/wait_queue.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::platform::async {

class Semaphore;

// Permits held from a semaphore; given back when destroyed unless forgotten.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(Semaphore* s, std::size_t n) : sem_(s), n_(n) {}
    SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), n_(o.n_) {}
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    ~SemaphorePermit() { release(); }

    std::size_t count() const { return sem_ ? n_ : 0; }
    // Keeps the permits out of the semaphore for good.
    void forget() { sem_ = nullptr; }
    void release();

private:
    Semaphore* sem_ = nullptr;
    std::size_t n_ = 0;
};

// Counting semaphore served strictly first come, first served: a waiter for many permits holds back
// every later waiter, so large requests cannot starve. Closing fails every present and future wait.
class Semaphore {
public:
    static constexpr std::size_t max_permits = std::numeric_limits<std::size_t>::max() >> 3;

    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Nothing when the semaphore is closed.
    asio::awaitable<std::optional<SemaphorePermit>> acquire(std::size_t n = 1);
    std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
    void release(std::size_t n);
    void close();
    bool is_closed() const;
    std::size_t available() const;
    // Tasks parked in acquire: lets a caller (a test) wait until a waiter is queued.
    std::size_t waiting() const;

    // Waiting interface (see wait_queue.hpp).
    mutable std::mutex mu;
    detail::WaitQueue waiters;
    std::optional<detail::error_code> try_now(std::uint64_t n);
    void on_cancelled() { wake(); }

private:
    void wake();

    std::size_t permits_;
    bool closed_ = false;
};

class MutexGuard {
public:
    MutexGuard() = default;
    explicit MutexGuard(SemaphorePermit p) : p_(std::move(p)) {}
    void unlock() { p_.release(); }
    bool owns_lock() const { return p_.count() != 0; }

private:
    SemaphorePermit p_;
};

// Mutual exclusion for coroutines; lockers are served in arrival order.
class Mutex {
public:
    asio::awaitable<MutexGuard> lock();
    std::optional<MutexGuard> try_lock();

private:
    Semaphore sem_{1};
};

// Reader-writer lock, fair in arrival order: a waiting writer holds back later readers.
class RwLock {
public:
    static constexpr std::size_t max_readers = std::numeric_limits<std::uint32_t>::max() >> 3;

    asio::awaitable<MutexGuard> read();
    asio::awaitable<MutexGuard> write();
    std::optional<MutexGuard> try_read();
    std::optional<MutexGuard> try_write();
    // Readers and writers parked in read or write.
    std::size_t waiting() const { return sem_.waiting(); }

private:
    Semaphore sem_{max_readers};
};

// A flag that can be set once and awaited by any number of tasks.
class Event {
public:
    void set();
    bool is_set() const;
    asio::awaitable<void> wait();
    // Tasks parked in wait.
    std::size_t waiting() const;

    mutable std::mutex mu;
    detail::WaitQueue waiters;
    std::optional<detail::error_code> try_now(std::uint64_t) {
        if (set_) return detail::error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}

private:
    bool set_ = false;
};

}  // namespace korvane::platform::async
