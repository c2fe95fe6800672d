// Internal: the FIFO queue of suspended coroutines behind every primitive of this directory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::platform::async {
namespace asio = boost::asio;
}

namespace korvane::platform::async::detail {

using boost::system::error_code;

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// Type-erased completion handler (any_completion_handler of Boost 1.81 recurses when moved).
struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void invoke(error_code ec) = 0;
};
template <class H>
struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H&& h) : h(std::move(h)) {}
    void invoke(error_code ec) override { std::move(h)(ec); }
    H h;
};

struct Waiter {
    std::unique_ptr<HandlerBase> handler;
    asio::any_io_executor executor;  // where the waiting coroutine runs
    asio::cancellation_slot slot;
    std::uint64_t arg = 0;
    bool queued = false;
    std::list<WaiterPtr>::iterator pos;
};

class WaitQueue {
public:
    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }
    const WaiterPtr& front() const { return list_.front(); }

    void push(const WaiterPtr& w) {
        w->pos = list_.insert(list_.end(), w);
        w->queued = true;
    }
    void remove(const WaiterPtr& w) {
        if (!w->queued) return;
        list_.erase(w->pos);
        w->queued = false;
    }
    // Removes the waiters whose argument satisfies `pred`, in queue order.
    template <class Pred>
    std::vector<WaiterPtr> take_if(Pred pred) {
        std::vector<WaiterPtr> out;
        for (auto it = list_.begin(); it != list_.end();) {
            auto w = *it++;
            if (pred(w->arg)) {
                remove(w);
                out.push_back(std::move(w));
            }
        }
        return out;
    }
    WaiterPtr pop() {
        WaiterPtr w = list_.front();
        remove(w);
        return w;
    }

private:
    std::list<WaiterPtr> list_;
};

// Resumes a dequeued waiter on its own executor. Clearing the cancellation slot there keeps every
// touch of the slot on the thread that may emit into it.
inline void resume(WaiterPtr w, error_code ec) {
    auto h = std::move(w->handler);
    auto ex = std::move(w->executor);
    asio::post(ex, [w = std::move(w), h = std::move(h), ec]() mutable {
        w->slot.clear();
        h->invoke(ec);
    });
}

inline void resume_all(WaitQueue& q, error_code ec) {
    while (!q.empty()) resume(q.pop(), ec);
}

// An owner has `std::mutex mu`, `WaitQueue waiters`, `std::optional<error_code> try_now(uint64_t)`
// (called under `mu`: a value lets the caller go on at once) and `void on_cancelled()` (under `mu`,
// after a waiter left the queue).
template <class Owner>
struct Canceller {
    Owner* owner;
    WaiterPtr w;
    void operator()(asio::cancellation_type) {
        std::lock_guard lk(owner->mu);
        if (!w->queued) return;
        owner->waiters.remove(w);
        owner->on_cancelled();
        resume(w, asio::error::operation_aborted);
    }
};

// Suspends until the owner lets the caller go. Cancellation throws operation_aborted; any other
// outcome the owner chose is returned.
template <class Owner>
asio::awaitable<error_code> park(Owner& o, std::uint64_t arg) {
    {
        std::lock_guard lk(o.mu);
        if (auto r = o.try_now(arg)) co_return *r;
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [&o, arg](auto handler) {
            std::unique_lock lk(o.mu);
            if (auto r = o.try_now(arg)) {
                lk.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler), ec = *r]() mutable { std::move(h)(ec); });
                return;
            }
            auto w = std::make_shared<Waiter>();
            w->arg = arg;
            w->executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            w->handler = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
            if (slot.is_connected()) {
                w->slot = slot;
                slot.template emplace<Canceller<Owner>>(Canceller<Owner>{&o, w});
            }
            o.waiters.push(w);
        },
        token);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return ec;
}

}  // namespace korvane::platform::async::detail
