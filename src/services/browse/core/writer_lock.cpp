#include "services/browse/core/writer_lock.hpp"

#include <array>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/crypto.hpp"
#include "platform/logging/logging.hpp"
#include "platform/time/time.hpp"

namespace korvane::browse {

namespace env = platform::env;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "grid_v3";

std::string root_hash_of(const stdfs::path& root) {
    return platform::crypto::hex_lower(platform::crypto::sha256(root.string())).substr(0, 16);
}

std::string uuid_text(std::string b) {
    std::string h = platform::crypto::hex_lower(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

Error step_error(std::string_view step, const stdfs::path& p, int err) {
    return Error(fmt::format("{} {}", step, p.string()), env::os_error(err));
}

// Descriptors of the locks this process holds. A forked child shares their open file descriptions,
// and with them the locks; it closes its copies at once, so only the parent keeps the lock.
// Each slot holds a descriptor plus one; zero is empty.
std::array<std::atomic<int>, 16> g_lock_fds{};

void close_lock_fds_in_child() {
    for (auto& x : g_lock_fds) {
        int v = x.exchange(0);
        if (v > 0) ::close(v - 1);
    }
}

void remember_lock_fd(int fd) {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, close_lock_fds_in_child); });
    for (auto& x : g_lock_fds) {
        int none = 0;
        if (x.compare_exchange_strong(none, fd + 1)) return;
    }
}

void forget_lock_fd(int fd) {
    for (auto& x : g_lock_fds) {
        int want = fd + 1;
        if (x.compare_exchange_strong(want, 0)) return;
    }
}

}  // namespace

std::string rfc3339_shortest(std::chrono::system_clock::time_point t, std::string_view zone) {
    auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
    auto frac = ns.time_since_epoch().count() % 1000000000;
    if (frac < 0) frac += 1000000000;
    int digits = frac == 0 ? 0 : frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
    std::string s = platform::time::rfc3339(platform::time::Instant(ns.time_since_epoch()), digits);
    if (zone != "Z" && !s.empty() && s.back() == 'Z') s = s.substr(0, s.size() - 1) + std::string(zone);
    return s;
}

std::string uuid_v4() {
    std::string b = platform::crypto::random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return uuid_text(std::move(b));
}

std::string uuid_v7(std::chrono::system_clock::time_point now) {
    std::string b = platform::crypto::random_bytes(16);
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    for (int i = 0; i < 6; ++i) b[i] = static_cast<char>((ms >> (8 * (5 - i))) & 0xff);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x70);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return uuid_text(std::move(b));
}

GridWriterLock::~GridWriterLock() {
    // Closing the descriptor frees the open-file-description lock; the file stays.
    if (file_) {
        forget_lock_fd(file_.fd());
        if (auto c = file_.close(); !c)
            logging::log(logging::Level::Warn, kTarget, "Dede R3 writer lock release failed",
                         {{"root", root_.string()}, {"error", c.error().chain_text()}});
    }
}

bool GridWriterLock::still_held() const {
    if (!file_ || !os_) return false;
    struct stat a {}, b {};
    if (os_->fstat(file_.fd(), &a) != 0) return false;
    auto p = root_ / kWriterLockName;
    if (os_->stat(p.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<GridWriterLock> acquire_grid_writer_lock(env::Env& os, const stdfs::path& root_in, std::string_view role,
                                                std::chrono::milliseconds limit) {
    if (auto s = env::create_dirs(os, root_in); !s)
        return std::unexpected(Error(fmt::format("create Dede R3 workspaces root {}", root_in.string()), s.error()));
    std::error_code ec;
    stdfs::path root = stdfs::canonical(root_in, ec);
    if (ec)
        return std::unexpected(Error(fmt::format("canonicalize Dede R3 workspaces root {}", root_in.string()), Error(ec.message())));
    const stdfs::path path = root / kWriterLockName;
    const std::string hash = root_hash_of(root);
    const auto start = os.monotonic_now();
    auto delay = std::chrono::milliseconds(50);
    for (;;) {
        int fd = os.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(step_error("open Dede R3 writer lock", path, errno));
        env::File file(os, fd);
        int lock_err = 0;
        if (os.lock_fd(fd) == 0) {
            // The path may have been replaced between our open and the lock: then we hold a lock on a
            // file nobody else will open. Check and start over.
            struct stat a {}, b {};
            if (os.fstat(fd, &a) != 0) return std::unexpected(step_error("stat Dede R3 writer lock", path, errno));
            if (os.stat(path.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) continue;

            auto now = os.now();
            std::string instance = uuid_v7(now);
            if (os.ftruncate(fd, 0) != 0) return std::unexpected(step_error("truncate Dede R3 writer lock", path, errno));
            std::string text = fmt::format("pid={}\nrole={}\nstarted_at={}\ninstance_id={}\n", os.pid(), role,
                                           rfc3339_shortest(now, "+00:00"), instance);
            // A fresh descriptor: its offset is at the start of the now empty file.
            if (auto w = env::write_all(os, fd, text); !w)
                return std::unexpected(Error(fmt::format("write Dede R3 writer lock {}", path.string()), w.error()));
            if (os.fsync(fd) != 0) return std::unexpected(step_error("sync Dede R3 writer lock", path, errno));
            logging::log(logging::Level::Info, kTarget, "Dede R3 single-writer lock acquired",
                         {{"event", "grid.collab.writer_lock_acquired"}, {"root_hash", hash}, {"instance_id", instance}, {"role", std::string(role)}});
            remember_lock_fd(fd);
            GridWriterLock lock;
            lock.os_ = &os;
            lock.root_ = root;
            lock.file_ = std::move(file);
            return lock;
        }
        lock_err = errno;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(os.monotonic_now() - start);
        if (waited >= limit) {
            std::string err = env::os_error(lock_err).message();
            logging::log(logging::Level::Error, kTarget, "Dede R3 single-writer lock rejected",
                         {{"event", "grid.collab.writer_lock_rejected"}, {"root_hash", hash}, {"role", std::string(role)},
                          {"waited_ms", waited.count()}, {"error", err}});
            return fail(fmt::format("another writable Dede R3 process holds {} for workspaces root {} after waiting {} ms: {}; run only "
                                    "one local writer or use browse_mode=remote",
                                    path.string(), root.string(), waited.count(), err));
        }
        logging::log(logging::Level::Info, kTarget, "waiting for the previous Dede R3 writer to release its lease",
                     {{"event", "grid.collab.writer_lock_waiting"}, {"root_hash", hash}, {"role", std::string(role)},
                      {"waited_ms", waited.count()}, {"timeout_ms", limit.count()}});
        file.reset();
        os.sleep_for(std::min<std::chrono::nanoseconds>(delay, limit - waited));
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace korvane::browse
