#pragma once

#include "platform/async/runtime.hpp"
#include "platform/async/wait_queue.hpp"
#include "platform/base/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace korvane::platform::async {

struct JoinError {
    enum class Kind { cancelled, panicked } kind;
    std::string message;  // for panicked: what the escaping exception said
    bool is_cancelled() const { return kind == Kind::cancelled; }
    Error to_error() const { return Error(is_cancelled() ? "task was cancelled" : "task panicked: " + message); }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

template <class T>
struct TaskState : std::enable_shared_from_this<TaskState<T>> {
    std::mutex mu;
    WaitQueue waiters;
    std::optional<JoinResult<T>> result;
    std::function<void(JoinResult<T>)> sink;  // set by a task set: results go there instead
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    bool finished = false;              // touched only on the strand
    std::atomic<bool> abort_requested{false};

    explicit TaskState(Executor ex) : strand(asio::make_strand(std::move(ex))) {}

    std::optional<error_code> try_now(std::uint64_t) {
        if (result) return error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}

    void abort() {
        abort_requested = true;
        asio::post(strand, [self = this->shared_from_this()]() {
            if (!self->finished) self->signal.emit(asio::cancellation_type::all);
        });
    }

    JoinResult<T> make_error(std::exception_ptr e) {
        if (abort_requested) return std::unexpected(JoinError{JoinError::Kind::cancelled, {}});
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            return std::unexpected(JoinError{JoinError::Kind::panicked, ex.what()});
        } catch (...) {
            return std::unexpected(JoinError{JoinError::Kind::panicked, "unknown exception"});
        }
    }

    void complete(JoinResult<T> r) {
        finished = true;
        std::function<void(JoinResult<T>)> sink_copy;
        {
            std::lock_guard lk(mu);
            if (sink) {
                sink_copy = std::move(sink);
            } else {
                result.emplace(std::move(r));
                resume_all(waiters, {});
                return;
            }
        }
        sink_copy(std::move(r));
    }
};

template <class T, class Work>
std::shared_ptr<TaskState<T>> launch(Executor ex, Work&& work, std::function<void(JoinResult<T>)> sink = {}) {
    auto st = std::make_shared<TaskState<T>>(std::move(ex));
    st->sink = std::move(sink);
    auto done = [st](std::exception_ptr e, auto&&... v) {
        if (e) {
            st->complete(st->make_error(e));
        } else if constexpr (sizeof...(v) == 0) {
            st->complete(JoinResult<T>{});
        } else {
            st->complete(JoinResult<T>(std::move(v)...));
        }
    };
    asio::co_spawn(st->strand, std::forward<Work>(work),
                   asio::bind_cancellation_slot(st->signal.slot(), asio::bind_executor(st->strand, std::move(done))));
    return st;
}

template <class W>
struct task_result;
template <class T>
struct task_result<asio::awaitable<T>> {
    using type = T;
};

template <class W>
using awaitable_of_t = typename std::conditional_t<std::is_invocable_v<W>, std::invoke_result<W>, std::type_identity<W>>::type;
template <class W>
using task_result_t = typename task_result<std::decay_t<awaitable_of_t<std::decay_t<W>>>>::type;

}  // namespace detail

// The handle of a spawned task. Dropping it lets the task run on (detached).
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

    // Waits for the task's end; call once. Cancelling the waiter leaves the task running.
    asio::awaitable<JoinResult<T>> join() {
        co_await detail::park(*s_, 0);
        std::lock_guard lk(s_->mu);
        co_return std::move(*s_->result);
    }
    // Cancels the task at its next suspension point; its join then reports cancelled.
    void abort() { s_->abort(); }
    bool is_finished() const {
        std::lock_guard lk(s_->mu);
        return s_->result.has_value();
    }

private:
    std::shared_ptr<detail::TaskState<T>> s_;
};

// Spawns a task on its own strand of `ex`. `work` is an awaitable or a callable returning one
// (a callable is kept alive, captures included, until the task ends).
template <class Work>
auto spawn(Executor ex, Work&& work) -> JoinHandle<detail::task_result_t<Work>> {
    using T = detail::task_result_t<Work>;
    return JoinHandle<T>(detail::launch<T>(std::move(ex), std::forward<Work>(work)));
}

// Spawns on the current runtime.
template <class Work>
auto spawn(Work&& work) {
    return spawn(Runtime::current()->executor(), std::forward<Work>(work));
}

// A set of tasks of one result type; whatever is still running when the set is destroyed is aborted.
template <class T>
class TaskSet {
    struct Shared {
        std::mutex mu;
        detail::WaitQueue waiters;
        std::deque<JoinResult<T>> done;
        std::list<std::shared_ptr<detail::TaskState<T>>> running;
        std::optional<detail::error_code> try_now(std::uint64_t) {
            if (!done.empty() || running.empty()) return detail::error_code{};
            return std::nullopt;
        }
        void on_cancelled() {}
    };

public:
    explicit TaskSet(Executor ex) : ex_(std::move(ex)), sh_(std::make_shared<Shared>()) {}
    TaskSet() : TaskSet(Runtime::current()->executor()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort_all(); }

    template <class Work>
    void spawn(Work&& work) {
        std::weak_ptr<Shared> weak = sh_;
        auto pos = std::make_shared<typename std::list<std::shared_ptr<detail::TaskState<T>>>::iterator>();
        std::lock_guard lk(sh_->mu);
        auto st = detail::launch<T>(ex_, std::forward<Work>(work), [weak, pos](JoinResult<T> r) {
            auto sh = weak.lock();
            if (!sh) return;
            std::lock_guard lk(sh->mu);
            sh->running.erase(*pos);
            sh->done.push_back(std::move(r));
            if (!sh->waiters.empty()) detail::resume(sh->waiters.pop(), {});
        });
        // The task cannot finish before this point: its completion needs sh_->mu.
        *pos = sh_->running.insert(sh_->running.end(), st);
    }

    // The result of the next task to finish; nothing when the set is empty.
    asio::awaitable<std::optional<JoinResult<T>>> join_next() {
        co_await detail::park(*sh_, 0);
        std::lock_guard lk(sh_->mu);
        if (sh_->done.empty()) co_return std::nullopt;
        auto r = std::move(sh_->done.front());
        sh_->done.pop_front();
        co_return r;
    }

    void abort_all() {
        std::lock_guard lk(sh_->mu);
        for (auto& st : sh_->running) st->abort();
    }

    // Tasks running plus results not yet taken.
    std::size_t size() const {
        std::lock_guard lk(sh_->mu);
        return sh_->running.size() + sh_->done.size();
    }
    bool empty() const { return size() == 0; }

private:
    Executor ex_;
    std::shared_ptr<Shared> sh_;
};

}  // namespace korvane::platform::async
