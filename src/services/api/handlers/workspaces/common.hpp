// Store work of the workspace handlers on the blocking pool, keeping the store's own error so each
// endpoint can answer it as its rules say; a job that did not complete becomes "join: " and the cause.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"

namespace korvane::api::handlers::workspaces {

struct StoreFailure {
    Error error;
    bool join = false;  // the job itself failed, not the store
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

template <class F>
auto store_job(F fn) -> platform::async::Task<StoreResult<typename std::invoke_result_t<F&>::value_type>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto guarded = [fn = std::move(fn)]() mutable -> StoreResult<T> {
        try {
            auto r = fn();
            if (!r) return std::unexpected(StoreFailure{std::move(r.error()), false});
            if constexpr (std::is_void_v<T>) return {};
            else return std::move(*r);
        } catch (const std::exception& e) {
            return std::unexpected(StoreFailure{Error(std::string("join: task panicked: ") + e.what()), true});
        }
    };
    co_return co_await platform::async::blocking(std::move(guarded));
}

}  // namespace korvane::api::handlers::workspaces
