#include "platform/fs/fs.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvane::platform::fs {

namespace stdfs = std::filesystem;

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::read(int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); }
ssize_t FileOps::write(int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

Error os_error(int errnum) { return Error(std::system_category().message(errnum)); }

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

Status write_all(FileOps& ops, int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ops.write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// Creates the temporary file, lets `fill` write it, then flushes, renames and flushes the directory.
Status publish(const stdfs::path& path, FileOps& ops, const std::function<Status(int fd, const stdfs::path& tmp)>& fill) {
    stdfs::path name = path.filename();
    if (name.empty()) return failf("no file name in {}", path.string());
    stdfs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    stdfs::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = dir / fmt::format(".{}.{}.tmp", name.string(), random_suffix());
        fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) return fail_os(fmt::format("write temp {}", tmp.string()), errno);
    }

    auto abandon = [&](Error e) {
        if (fd >= 0) ops.close(fd);
        ops.unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    if (auto r = fill(fd, tmp); !r) return abandon(std::move(r.error()));
    if (ops.fsync(fd) != 0) return abandon(Error(fmt::format("sync temp {}", tmp.string()), os_error(errno)));
    int rc = ops.close(fd);
    fd = -1;
    if (rc != 0) return abandon(Error(fmt::format("write temp {}", tmp.string()), os_error(errno)));
    if (ops.rename(tmp.c_str(), path.c_str()) != 0)
        return abandon(Error(fmt::format("rename into {}", path.string()), os_error(errno)));
    return sync_directory(dir, ops);
}

}  // namespace

stdfs::path temp_path_beside(const stdfs::path& path) {
    stdfs::path dir = path.parent_path();
    std::string name = fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
    return dir.empty() ? stdfs::path(name) : dir / name;
}

Status publish_temp_file(const stdfs::path& tmp, const stdfs::path& path, FileOps& ops) {
    auto abandon = [&](Error e) {
        ops.unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    int fd = ops.open(tmp.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return abandon(Error(fmt::format("sync temp {}", tmp.string()), os_error(errno)));
    int rc = ops.fsync(fd);
    int err = errno;
    ops.close(fd);
    if (rc != 0) return abandon(Error(fmt::format("sync temp {}", tmp.string()), os_error(err)));
    if (ops.rename(tmp.c_str(), path.c_str()) != 0)
        return abandon(Error(fmt::format("rename into {}", path.string()), os_error(errno)));
    stdfs::path dir = path.parent_path();
    return sync_directory(dir.empty() ? stdfs::path(".") : dir, ops);
}

Status sync_directory(const stdfs::path& dir, FileOps& ops) {
    int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return fail_os(fmt::format("sync directory {}", dir.string()), errno);
    int rc = ops.fsync(fd);
    int err = errno;
    ops.close(fd);
    if (rc != 0) return fail_os(fmt::format("sync directory {}", dir.string()), err);
    return {};
}

Status write_file_atomic(const stdfs::path& path, std::string_view bytes, FileOps& ops) {
    return publish(path, ops, [&](int fd, const stdfs::path& tmp) -> Status {
        if (auto r = write_all(ops, fd, bytes.data(), bytes.size()); !r)
            return std::unexpected(std::move(r.error()).context(fmt::format("write temp {}", tmp.string())));
        return {};
    });
}

Status copy_file_atomic(const stdfs::path& from, const stdfs::path& to, FileOps& ops) {
    // Non-blocking so that a FIFO is refused instead of waiting for a writer; no effect on regular files.
    int in = ops.open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (in < 0) return fail_os(fmt::format("open {}", from.string()), errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ops.close(in);
        return fail_os(fmt::format("stat {}", from.string()), err);
    }
    if (!S_ISREG(st.st_mode)) {
        ops.close(in);
        return failf("{} is not a regular file", from.string());
    }
    Status result = publish(to, ops, [&](int out, const stdfs::path& tmp) -> Status {
        std::array<char, 1 << 16> buf;
        for (;;) {
            ssize_t n = ops.read(in, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_os(fmt::format("read {}", from.string()), errno);
            }
            if (n == 0) return {};
            if (auto r = write_all(ops, out, buf.data(), static_cast<std::size_t>(n)); !r)
                return std::unexpected(std::move(r.error()).context(fmt::format("write temp {}", tmp.string())));
        }
    });
    ops.close(in);
    return result;
}

}  // namespace korvane::platform::fs
