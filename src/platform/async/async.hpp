// The asynchronous runtime: an io_context served by a worker pool, a blocking pool behind `blocking`,
// timers, spawned tasks with join handles and task sets, and coroutine-aware synchronisation and channels.
// Depends on Boost.Asio and platform/base only.
//
// g++ 12.2 miscompiles a temporary aggregate (`T{...}`) or capturing lambda that appears inside a
// co_await operand: it is destroyed twice. Bind such arguments to a local first:
//     SseEvent ev{.data = "x"}; co_await tx.send(std::move(ev));    // not co_await tx.send(SseEvent{...})
//     auto job = [path] { return read(path); }; co_await blocking(std::move(job));
// It also mishandles a std::expected (Result, Status) local that is still alive at a later co_await.
// Unpack it into plain values, or scope it so it dies before the next suspension:
//     std::string body; { auto r = co_await fetch(); if (!r) co_return std::unexpected(r.error()); body = std::move(*r); }
//     co_await write(body);
// scripts/check-coawait flags the first pattern in src/; the sanitizer run of scripts/test catches the second.
#pragma once

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
