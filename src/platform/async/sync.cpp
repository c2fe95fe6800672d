#include "platform/async/sync.hpp"

#include <stdexcept>

namespace korvane::platform::async {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
        n_ = o.n_;
    }
    return *this;
}

void SemaphorePermit::release() {
    if (auto* s = std::exchange(sem_, nullptr)) s->release(n_);
}

std::optional<detail::error_code> Semaphore::try_now(std::uint64_t n) {
    if (closed_) return asio::error::make_error_code(asio::error::shut_down);
    if (waiters.empty() && permits_ >= n) {
        permits_ -= n;
        return detail::error_code{};
    }
    return std::nullopt;
}

void Semaphore::wake() {
    while (!waiters.empty() && waiters.front()->arg <= permits_) {
        permits_ -= waiters.front()->arg;
        detail::resume(waiters.pop(), {});
    }
}

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire(std::size_t n) {
    if (n > max_permits) throw std::invalid_argument("semaphore: too many permits requested");
    auto ec = co_await detail::park(*this, n);
    if (ec) co_return std::nullopt;
    co_return SemaphorePermit(this, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lk(mu);
    auto r = try_now(n);
    if (!r || *r) return std::nullopt;
    return SemaphorePermit(this, n);
}

void Semaphore::release(std::size_t n) {
    std::lock_guard lk(mu);
    permits_ += n;
    wake();
}

void Semaphore::close() {
    std::lock_guard lk(mu);
    closed_ = true;
    detail::resume_all(waiters, asio::error::make_error_code(asio::error::shut_down));
}

bool Semaphore::is_closed() const {
    std::lock_guard lk(mu);
    return closed_;
}

std::size_t Semaphore::available() const {
    std::lock_guard lk(mu);
    return permits_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lk(mu);
    return waiters.size();
}

asio::awaitable<MutexGuard> Mutex::lock() {
    auto p = co_await sem_.acquire(1);
    co_return MutexGuard(std::move(*p));
}

std::optional<MutexGuard> Mutex::try_lock() {
    if (auto p = sem_.try_acquire(1)) return MutexGuard(std::move(*p));
    return std::nullopt;
}

asio::awaitable<MutexGuard> RwLock::read() {
    auto p = co_await sem_.acquire(1);
    co_return MutexGuard(std::move(*p));
}

asio::awaitable<MutexGuard> RwLock::write() {
    auto p = co_await sem_.acquire(max_readers);
    co_return MutexGuard(std::move(*p));
}

std::optional<MutexGuard> RwLock::try_read() {
    if (auto p = sem_.try_acquire(1)) return MutexGuard(std::move(*p));
    return std::nullopt;
}

std::optional<MutexGuard> RwLock::try_write() {
    if (auto p = sem_.try_acquire(max_readers)) return MutexGuard(std::move(*p));
    return std::nullopt;
}

void Event::set() {
    std::lock_guard lk(mu);
    set_ = true;
    detail::resume_all(waiters, {});
}

bool Event::is_set() const {
    std::lock_guard lk(mu);
    return set_;
}

std::size_t Event::waiting() const {
    std::lock_guard lk(mu);
    return waiters.size();
}

asio::awaitable<void> Event::wait() { co_await detail::park(*this, 0); }

}  // namespace korvane::platform::async
