#include "services/keyvault/store/writer_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>

namespace korvane::keyvault {

using platform::env::os_error;

std::string new_lock_token(Env& env) {
    std::random_device rd;
    std::uint8_t b[16];
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

Result<std::unique_ptr<WriterLock>> acquire_keyvault_writer_lock(Env& env, const fs::path& root, bool override_stale) {
    const auto path = root / kWriterLockFile;
    const auto refusal = [&] {
        return failf(
            "keyvault data_root writer lock already exists at {}; refusing dual-writer startup. Remove it only after "
            "proving no writer is alive, or set KEYVAULT_WRITER_LOCK_UNSAFE_OVERRIDE=1 for an explicit unsafe override.",
            path.string());
    };
    struct stat st{};
    if (override_stale && env.stat(path.c_str(), &st) == 0) {
        // A holder that is still alive keeps its lock on the file: the override never takes it away.
        const int fd = env.open(path.c_str(), O_RDWR | O_NOFOLLOW, 0);
        if (fd >= 0) {
            platform::env::File probe(env, fd);
            if (env.lock_fd(fd) != 0) return refusal();
        }
        if (env.unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(Error(fmt::format("remove stale writer lock {}", path.string()), os_error(errno)));
        }
    }
    const auto content = fmt::format("pid={}\nstarted_at_ms={}\ntoken={}\n", env.pid(), unix_now_ms(env), new_lock_token(env));
    const int fd = env.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return refusal();
        return std::unexpected(Error(fmt::format("create writer lock {}", path.string()), os_error(errno)));
    }
    platform::env::File file(env, fd);
    if (env.lock_fd(fd) != 0) {
        // Another process opened the new file and locked it first: it is the live writer.
        return refusal();
    }
    if (auto w = platform::env::write_all(env, fd, content); !w) {
        return std::unexpected(Error(fmt::format("write writer lock {}", path.string()), w.error()));
    }
    if (env.fsync(fd) != 0) {
        return std::unexpected(Error(fmt::format("sync writer lock {}", path.string()), os_error(errno)));
    }
    (void)fsync_dir(env, root);
    return std::make_unique<WriterLock>(env, path, content, std::move(file));
}

void WriterLock::release() {
    if (released_.exchange(true)) return;
    auto bytes = platform::env::read_file(*env_, path_, 1 << 16);
    if (bytes && *bytes == content_) {
        (void)env_->unlink(path_.c_str());
        (void)fsync_dir(*env_, path_.parent_path());
    }
    file_.reset();
}

}  // namespace korvane::keyvault
