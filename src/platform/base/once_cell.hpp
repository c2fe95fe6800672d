#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane {

// A write-once process-wide cell: the first value stored wins, later writes are dropped.
// Reads after initialisation take no lock.
template <class T>
class OnceCell {
public:
    // Stores `value` unless the cell is already set; returns whether it was stored.
    bool set(T value) {
        bool stored = false;
        std::call_once(once_, [&] {
            value_.emplace(std::move(value));
            ready_.store(true, std::memory_order_release);
            stored = true;
        });
        return stored;
    }

    // The held value, filling the cell with `init()` first when it is empty.
    template <class F>
    const T& get_or_init(F&& init) {
        if (!ready_.load(std::memory_order_acquire)) {
            std::call_once(once_, [&] {
                value_.emplace(init());
                ready_.store(true, std::memory_order_release);
            });
        }
        return *value_;
    }

    const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace korvane
