// The asynchronous runtime: an io_context served by a worker pool, a blocking pool behind `blocking`,
// timers, spawned tasks with join handles and task sets, and coroutine-aware synchronisation and channels.
// Depends on Boost.Asio and platform/base only.
//
// g++ 12.2 miscompiles a temporary aggregate (`T{...}`) or capturing lambda that appears inside a
// co_await operand: it is destroyed twice. Bind such arguments to a local first:
//     SseEvent ev{.data = "x"}; co_await tx.send(std::move(ev));    // not co_await tx.send(SseEvent{...})
//     auto job = [path] { return read(path); }; co_await blocking(std::move(job));
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
