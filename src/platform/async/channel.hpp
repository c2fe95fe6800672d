#pragma once

#include "platform/async/sync.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace korvane::platform::async {

// ---------------------------------------------------------------- oneshot

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mu;
    WaitQueue waiters;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
    std::optional<error_code> try_now(std::uint64_t) {
        if (value || sender_done) return error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        finish();
        s_ = std::move(o.s_);
        return *this;
    }
    ~OneshotSender() { finish(); }

    // Hands the value back when the receiver is gone.
    std::expected<void, T> send(T value) {
        if (!s_) return std::unexpected(std::move(value));
        auto s = std::move(s_);
        std::lock_guard lk(s->mu);
        if (s->receiver_gone) return std::unexpected(std::move(value));
        s->value.emplace(std::move(value));
        s->sender_done = true;
        detail::resume_all(s->waiters, {});
        return {};
    }
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lk(s_->mu);
        return s_->receiver_gone;
    }
    // Whether the receiver is parked in recv.
    bool receiver_waiting() const {
        if (!s_) return false;
        std::lock_guard lk(s_->mu);
        return !s_->waiters.empty();
    }

private:
    void finish() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        s_->sender_done = true;
        detail::resume_all(s_->waiters, {});
        s_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        s_->receiver_gone = true;
    }

    // Nothing when the sender went away without sending.
    asio::awaitable<std::optional<T>> recv() {
        co_await detail::park(*s_, 0);
        std::lock_guard lk(s_->mu);
        co_return std::exchange(s_->value, std::nullopt);
    }

private:
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------- bounded mpsc

enum class TryRecvError { empty, closed };

namespace detail {
template <class T>
struct MpscState {
    explicit MpscState(std::size_t cap) : slots(cap) {}
    std::mutex mu;
    WaitQueue waiters;  // the receiver
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_gone = false;
    Semaphore slots;
    std::optional<error_code> try_now(std::uint64_t) {
        if (!queue.empty() || senders == 0) return error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}
};
}  // namespace detail

// Many producers, one consumer, at most `capacity` values in flight; senders wait for room in order.
template <class T>
class MpscSender {
public:
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
    MpscSender(const MpscSender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
    }
    MpscSender(MpscSender&&) noexcept = default;
    MpscSender& operator=(MpscSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~MpscSender() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        if (--s_->senders == 0) detail::resume_all(s_->waiters, {});
    }

    // Hands the value back when the receiver is gone.
    asio::awaitable<std::expected<void, T>> send(T value) {
        auto permit = co_await s_->slots.acquire(1);
        if (!permit) co_return std::unexpected(std::move(value));
        co_return push(std::move(*permit), std::move(value));
    }
    std::expected<void, T> try_send(T value) {
        auto permit = s_->slots.try_acquire(1);
        if (!permit) return std::unexpected(std::move(value));
        return push(std::move(*permit), std::move(value));
    }
    bool is_closed() const { return s_->slots.is_closed(); }
    // Senders parked in send for room.
    std::size_t senders_waiting() const { return s_->slots.waiting(); }
    // Whether the receiver is parked waiting for a value.
    bool receiver_waiting() const {
        std::lock_guard lk(s_->mu);
        return !s_->waiters.empty();
    }

private:
    std::expected<void, T> push(SemaphorePermit permit, T value) {
        std::lock_guard lk(s_->mu);
        if (s_->receiver_gone) return std::unexpected(std::move(value));
        permit.forget();
        s_->queue.push_back(std::move(value));
        if (!s_->waiters.empty()) detail::resume(s_->waiters.pop(), {});
        return {};
    }
    std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class MpscReceiver {
public:
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
    ~MpscReceiver() { close(); }

    // Nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto polled = poll()) co_return std::move(*polled);
            co_await ready();
        }
    }
    std::expected<T, TryRecvError> try_recv() {
        std::unique_lock lk(s_->mu);
        if (s_->queue.empty()) {
            return std::unexpected(s_->senders == 0 ? TryRecvError::closed : TryRecvError::empty);
        }
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        lk.unlock();
        s_->slots.release(1);
        return v;
    }
    // Outer nothing: empty for now; inner nothing: closed. A plain function, because g++ 12 mishandles
    // a std::expected local that lives across a suspension.
    std::optional<std::optional<T>> poll() {
        auto r = try_recv();
        if (r) return std::optional<T>(std::move(*r));
        if (r.error() == TryRecvError::closed) return std::optional<T>();
        return std::nullopt;
    }
    // Waits until a value is queued or the channel is closed, taking nothing: safe to cancel.
    asio::awaitable<void> ready() { co_await detail::park(*s_, 0); }

    // Refuses further sends; queued values stay readable.
    void close() {
        if (!s_) return;
        {
            std::lock_guard lk(s_->mu);
            s_->receiver_gone = true;
        }
        s_->slots.close();
    }

private:
    std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc(std::size_t capacity) {
    auto s = std::make_shared<detail::MpscState<T>>(capacity);
    return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

// ---------------------------------------------------------------- broadcast

struct BroadcastRecvError {
    enum class Kind { closed, lagged, empty } kind;  // empty: only from try_recv
    std::uint64_t missed = 0;  // for lagged: how many values were overwritten before this receiver saw them
};

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1) {}
    std::mutex mu;
    WaitQueue waiters;
    std::deque<T> buffer;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t capacity;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::uint64_t oldest() const { return next_seq - buffer.size(); }
    std::optional<error_code> try_now(std::uint64_t pos) {
        if (pos < next_seq || senders == 0) return error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}
};
}  // namespace detail

// Every receiver sees every value sent after it subscribed, unless it falls more than `capacity`
// values behind: then its next receive reports how many it missed and continues from the oldest kept.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos) : s_(std::move(s)), pos_(pos) {}
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        std::swap(s_, o.s_);
        pos_ = o.pos_;
        return *this;
    }
    ~BroadcastReceiver() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        --s_->receivers;
    }

    asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
        for (;;) {
            if (auto r = poll()) co_return std::move(*r);
            co_await detail::park(*s_, pos_);
        }
    }

    // Nothing while empty (see MpscReceiver::poll for why this is not a coroutine).
    std::optional<std::expected<T, BroadcastRecvError>> poll() {
        auto r = try_recv();
        if (!r && r.error().kind == BroadcastRecvError::Kind::empty) return std::nullopt;
        return r;
    }

    std::expected<T, BroadcastRecvError> try_recv() {
        std::lock_guard lk(s_->mu);
        if (pos_ < s_->oldest()) {
            auto missed = s_->oldest() - pos_;
            pos_ = s_->oldest();
            return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
        }
        if (pos_ < s_->next_seq) {
            T v = s_->buffer[pos_ - s_->oldest()];
            ++pos_;
            return v;
        }
        if (s_->senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed, 0});
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::empty, 0});
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
    std::uint64_t pos_;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    ~BroadcastSender() {
        if (!s_) return;
        std::lock_guard lk(s_->mu);
        if (--s_->senders == 0) detail::resume_all(s_->waiters, {});
    }

    // Returns how many receivers the value was offered to.
    std::size_t send(T value) {
        std::lock_guard lk(s_->mu);
        s_->buffer.push_back(std::move(value));
        if (s_->buffer.size() > s_->capacity) s_->buffer.pop_front();
        ++s_->next_seq;
        detail::resume_all(s_->waiters, {});
        return s_->receivers;
    }
    BroadcastReceiver<T> subscribe() {
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
        return BroadcastReceiver<T>(s_, s_->next_seq);
    }
    std::size_t receiver_count() const {
        std::lock_guard lk(s_->mu);
        return s_->receivers;
    }
    // Receivers parked in recv.
    std::size_t receivers_waiting() const {
        std::lock_guard lk(s_->mu);
        return s_->waiters.size();
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastSender<T> tx(s);
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace korvane::platform::async
