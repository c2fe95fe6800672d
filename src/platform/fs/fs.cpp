#include "platform/fs/fs.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>

namespace korvane::platform::fs {

namespace stdfs = std::filesystem;

bool is_safe_path_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

std::string random_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

std::unexpected<Error> fail_os(std::string context, int errnum) {
    return std::unexpected(Error(std::move(context), os_error(errnum)));
}

stdfs::path dir_of(const stdfs::path& path) {
    stdfs::path dir = path.parent_path();
    return dir.empty() ? stdfs::path(".") : dir;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(env::Env& env, const stdfs::path& path, mode_t mode) {
    stdfs::path name = path.filename();
    if (name.empty()) return failf("no file name in {}", path.string());
    stdfs::path dir = dir_of(path);
    for (int attempt = 0;; ++attempt) {
        stdfs::path tmp = dir / fmt::format(".{}.{}.tmp", name.string(), random_suffix());
        int fd = env.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return AtomicFile(env, path, std::move(tmp), fd);
        if (errno != EEXIST || attempt >= 16) return fail_os(fmt::format("write temp {}", tmp.string()), errno);
    }
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : env_(o.env_), path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::exchange(o.fd_, -1)),
      open_(std::exchange(o.open_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
    if (this != &o) {
        abandon();
        env_ = o.env_;
        path_ = std::move(o.path_);
        tmp_ = std::move(o.tmp_);
        fd_ = std::exchange(o.fd_, -1);
        open_ = std::exchange(o.open_, false);
    }
    return *this;
}

std::unexpected<Error> AtomicFile::fail(Error e) {
    abandon();
    return std::unexpected(std::move(e));
}

void AtomicFile::abandon() {
    if (!open_) return;
    open_ = false;
    if (fd_ >= 0) env_->close(std::exchange(fd_, -1));
    env_->unlink(tmp_.c_str());
}

Status AtomicFile::write(std::string_view bytes) {
    if (!open_) return failf("write temp {}: already closed", tmp_.string());
    if (auto r = env::write_all(*env_, fd_, bytes); !r)
        return fail(std::move(r.error()).context(fmt::format("write temp {}", tmp_.string())));
    return {};
}

Status AtomicFile::commit() {
    if (!open_) return failf("publish {}: already closed", path_.string());
    if (env_->fsync(fd_) != 0) return fail(Error(fmt::format("sync temp {}", tmp_.string()), os_error(errno)));
    int rc = env_->close(std::exchange(fd_, -1));
    if (rc != 0) return fail(Error(fmt::format("write temp {}", tmp_.string()), os_error(errno)));
    if (env_->rename(tmp_.c_str(), path_.c_str()) != 0)
        return fail(Error(fmt::format("rename into {}", path_.string()), os_error(errno)));
    open_ = false;
    return sync_directory(dir_of(path_), *env_);
}

Status write_file_atomic(const stdfs::path& path, std::string_view bytes, env::Env& env, mode_t mode) {
    KV_TRY(AtomicFile file, AtomicFile::create(env, path, mode));
    KV_TRY_VOID(file.write(bytes));
    return file.commit();
}

Status copy_file_atomic(const stdfs::path& from, const stdfs::path& to, env::Env& env) {
    // Non-blocking so that a FIFO is refused instead of waiting for a writer; no effect on regular files.
    int in_fd = env.open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (in_fd < 0) return fail_os(fmt::format("open {}", from.string()), errno);
    env::File in(env, in_fd);
    struct stat st {};
    if (env.fstat(in.fd(), &st) != 0) return fail_os(fmt::format("stat {}", from.string()), errno);
    if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", from.string());
    KV_TRY(AtomicFile out, AtomicFile::create(env, to));
    std::array<char, 1 << 16> buf;
    for (;;) {
        ssize_t n = env.read(in.fd(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(fmt::format("read {}", from.string()), errno);
        }
        if (n == 0) break;
        KV_TRY_VOID(out.write(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
    in.reset();
    return out.commit();
}

stdfs::path temp_path_beside(const stdfs::path& path) {
    stdfs::path dir = path.parent_path();
    std::string name = fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
    return dir.empty() ? stdfs::path(name) : dir / name;
}

Status publish_temp_file(const stdfs::path& tmp, const stdfs::path& path, env::Env& env) {
    auto abandon = [&](Error e) {
        env.unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    int fd = env.open(tmp.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return abandon(Error(fmt::format("sync temp {}", tmp.string()), os_error(errno)));
    int rc = env.fsync(fd);
    int err = errno;
    env.close(fd);
    if (rc != 0) return abandon(Error(fmt::format("sync temp {}", tmp.string()), os_error(err)));
    if (env.rename(tmp.c_str(), path.c_str()) != 0)
        return abandon(Error(fmt::format("rename into {}", path.string()), os_error(errno)));
    return sync_directory(dir_of(path), env);
}

Status sync_directory(const stdfs::path& dir, env::Env& env) {
    int fd = env.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return fail_os(fmt::format("sync directory {}", dir.string()), errno);
    int rc = env.fsync(fd);
    int err = errno;
    env.close(fd);
    if (rc != 0) return fail_os(fmt::format("sync directory {}", dir.string()), err);
    return {};
}

Status create_dir_durable(const stdfs::path& path, env::Env& env, mode_t mode) {
    if (env.mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        struct stat st {};
        if (err != EEXIST || env.stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail_os(fmt::format("create directory {}", path.string()), err == EEXIST ? ENOTDIR : err);
    }
    // Flushed also when it existed: an earlier run may have stopped between the mkdir and the flush.
    stdfs::path norm = path.lexically_normal();
    if (norm.filename().empty()) norm = norm.parent_path();
    return sync_directory(dir_of(norm), env);
}

Status create_dirs_durable(const stdfs::path& path, env::Env& env, mode_t mode) {
    stdfs::path at;
    bool missing = false;
    for (const auto& part : path.lexically_normal()) {
        at /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (!missing) {
            struct stat st {};
            if (env.stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            missing = true;
        }
        KV_TRY_VOID(create_dir_durable(at, env, mode));
    }
    return {};
}

}  // namespace korvane::platform::fs
