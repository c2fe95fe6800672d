// The stop request of long-running services: the console interrupt (SIGINT, and SIGTERM so that a
// supervisor can stop a child cleanly) and the shutdown flag that hands it to several waiters.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"

namespace korvane::platform::service {

// One listener for the interrupt. It sees every interrupt that arrives after it was installed.
// Once a listener exists the process no longer ends on the interrupt by itself.
class CtrlCListener {
public:
    explicit CtrlCListener(std::uint64_t seen) : seen_(seen) {}
    std::uint64_t seen() const { return seen_; }

private:
    std::uint64_t seen_;
};

// Installs a listener; fails when the signal handlers cannot be put in place.
Result<CtrlCListener> listen_for_ctrl_c();

// Waits for the next interrupt, then logs "shutdown: received ctrl-c" and queues a "service.shutdown" event.
platform::async::Task<void> wait_for_ctrl_c(CtrlCListener listener);
// The same with a listener of its own. Fails instead of waiting when none can be installed, so a service
// does not take a broken listener for an interrupt.
platform::async::Task<Status> wait_for_ctrl_c();

namespace detail {
struct FlagState;
// Test seam: makes the next listener installations fail.
void fail_listener_install(bool fail);
// Tasks parked on the interrupt right now, so tests wait for them instead of sleeping.
std::size_t ctrl_c_waiters();
}  // namespace detail

// The reading side of the shutdown flag; copies count as further readers.
class ShutdownReader {
public:
    explicit ShutdownReader(std::shared_ptr<detail::FlagState> s);
    ShutdownReader(const ShutdownReader& o);
    ShutdownReader(ShutdownReader&& o) noexcept = default;
    ShutdownReader& operator=(const ShutdownReader&) = delete;
    ~ShutdownReader();

    bool is_set() const;
    // Readers parked on the flag right now.
    std::size_t waiting() const;

private:
    friend platform::async::Task<void> wait_for_shutdown(ShutdownReader reader);
    std::shared_ptr<detail::FlagState> s_;
};

// The one writing side. Dropping it closes the flag, which releases every waiting reader.
class ShutdownWriter {
public:
    explicit ShutdownWriter(std::shared_ptr<detail::FlagState> s) : s_(std::move(s)) {}
    ShutdownWriter(ShutdownWriter&&) noexcept = default;
    ShutdownWriter& operator=(ShutdownWriter&&) = delete;
    ~ShutdownWriter();

    // Stores the value and wakes the readers; does nothing while no reader exists.
    void store(bool value);
    ShutdownReader subscribe() const;

private:
    std::shared_ptr<detail::FlagState> s_;
};

// A flag holding false, with its writer and a first reader.
std::pair<ShutdownWriter, ShutdownReader> shutdown_flag();

// Completes when the flag holds true, or when it was closed while still false.
platform::async::Task<void> wait_for_shutdown(ShutdownReader reader);

// A task body: waits for the interrupt, raises the flag and drops the writer. Cancelled before the
// interrupt, it closes the flag without raising it and announces nothing.
platform::async::Task<void> notify_shutdown_waiters(ShutdownWriter writer, CtrlCListener listener);

}  // namespace korvane::platform::service
