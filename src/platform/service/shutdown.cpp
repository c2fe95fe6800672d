#include "platform/service/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/service/events.hpp"
#include "platform/logging/logging.hpp"

namespace korvane::platform::service {
namespace {

namespace async = platform::async;
using async::Task;

// Process-wide: the handlers stay installed for the life of the process, a counter records the
// interrupts and one thread turns each into a wake-up of the waiting listeners.
struct Interrupts {
    std::mutex mu;
    async::detail::WaitQueue waiters;
    std::atomic<std::uint64_t> count{0};
    bool installed = false;

    std::optional<async::detail::error_code> try_now(std::uint64_t seen) {
        if (count.load() > seen) return async::detail::error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}
};

Interrupts& interrupts() {
    static Interrupts* i = new Interrupts;  // outlives every thread that may still touch it at exit
    return *i;
}

std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_fail_install{false};

extern "C" void on_interrupt(int) {
    int saved = errno;
    interrupts().count.fetch_add(1);
    char b = 1;
    int fd = g_wake_fd.load();
    if (fd >= 0) (void)!::write(fd, &b, 1);
    errno = saved;
}

void wake_loop(int fd) {
    for (;;) {
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto& in = interrupts();
        std::lock_guard lk(in.mu);
        std::uint64_t now = in.count.load();
        for (auto& w : in.waiters.take_if([now](std::uint64_t seen) { return seen < now; }))
            async::detail::resume(std::move(w), {});
    }
}

Status install_handlers() {
    auto& in = interrupts();
    std::lock_guard lk(in.mu);
    if (g_fail_install.load()) return fail("install interrupt handler: refused");
    if (in.installed) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failf("install interrupt handler: {}", std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    try {
        std::thread(wake_loop, fds[0]).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        return failf("install interrupt handler: {}", e.what());
    }
    g_wake_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        if (::sigaction(sig, &sa, nullptr) != 0)
            return failf("install interrupt handler: {}", std::strerror(errno));
    }
    in.installed = true;
    return {};
}

}  // namespace

namespace detail {

void fail_listener_install(bool fail) { g_fail_install.store(fail); }

struct FlagState {
    std::mutex mu;
    async::detail::WaitQueue waiters;
    bool value = false;
    bool closed = false;
    std::uint64_t version = 0;
    std::size_t readers = 0;

    std::optional<async::detail::error_code> try_now(std::uint64_t) {
        if (value || closed) return async::detail::error_code{};
        return std::nullopt;
    }
    void on_cancelled() {}
};

}  // namespace detail

Result<CtrlCListener> listen_for_ctrl_c() {
    KV_TRY_VOID(install_handlers());
    return CtrlCListener(interrupts().count.load());
}

Task<void> wait_for_ctrl_c(CtrlCListener listener) {
    co_await async::detail::park(interrupts(), listener.seen());
    logging::info("korvane::services", "shutdown: received ctrl-c");
    emit_service_event({.type = "service.shutdown", .message = "received ctrl-c"});
}

Task<Status> wait_for_ctrl_c() {
    std::optional<CtrlCListener> listener;
    {
        auto installed = listen_for_ctrl_c();
        if (!installed) co_return std::unexpected(std::move(installed.error()));
        listener = *installed;
    }
    co_await wait_for_ctrl_c(*listener);
    co_return Status{};
}

namespace detail {
std::size_t ctrl_c_waiters() {
    auto& in = interrupts();
    std::lock_guard lk(in.mu);
    return in.waiters.size();
}
}  // namespace detail

// ---- The shutdown flag ----

ShutdownReader::ShutdownReader(std::shared_ptr<detail::FlagState> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->mu);
    ++s_->readers;
}

ShutdownReader::ShutdownReader(const ShutdownReader& o) : ShutdownReader(o.s_) {}

ShutdownReader::~ShutdownReader() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->readers;
}

std::size_t ShutdownReader::waiting() const {
    std::lock_guard lk(s_->mu);
    return s_->waiters.size();
}

bool ShutdownReader::is_set() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
}

ShutdownWriter::~ShutdownWriter() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    async::detail::resume_all(s_->waiters, {});
}

void ShutdownWriter::store(bool value) {
    std::lock_guard lk(s_->mu);
    if (s_->readers == 0) return;
    s_->value = value;
    ++s_->version;
    async::detail::resume_all(s_->waiters, {});
}

ShutdownReader ShutdownWriter::subscribe() const { return ShutdownReader(s_); }

std::pair<ShutdownWriter, ShutdownReader> shutdown_flag() {
    auto s = std::make_shared<detail::FlagState>();
    ShutdownReader reader(s);
    return {ShutdownWriter(std::move(s)), std::move(reader)};
}

Task<void> wait_for_shutdown(ShutdownReader reader) {
    // Woken on every store and on close; false stored again means wait on.
    for (;;) {
        {
            std::lock_guard lk(reader.s_->mu);
            if (reader.s_->value || reader.s_->closed) co_return;
        }
        co_await async::detail::park(*reader.s_, 0);
        std::lock_guard lk(reader.s_->mu);
        if (reader.s_->value || reader.s_->closed) co_return;
    }
}

Task<void> notify_shutdown_waiters(ShutdownWriter writer, CtrlCListener listener) {
    co_await wait_for_ctrl_c(listener);
    writer.store(true);
    // `writer` goes with the frame, closing the flag.
}

}  // namespace korvane::platform::service
