#include "platform/env/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvane::platform::env {

namespace stdfs = std::filesystem;

Env& Env::system() {
    static Env env;
    return env;
}

int Env::open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
ssize_t Env::read(int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); }
ssize_t Env::pread(int fd, void* buf, std::size_t len, off_t offset) { return ::pread(fd, buf, len, offset); }
ssize_t Env::write(int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); }
int Env::fsync(int fd) { return ::fsync(fd); }
int Env::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int Env::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int Env::close(int fd) { return ::close(fd); }
int Env::rename(const char* from, const char* to) { return ::rename(from, to); }
int Env::rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int Env::link(const char* from, const char* to) { return ::link(from, to); }
int Env::unlink(const char* path) { return ::unlink(path); }
int Env::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Env::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int Env::rmdir(const char* path) { return ::rmdir(path); }

int Env::list_dir(const char* path, std::vector<std::string>* names) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    names->clear();
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names->emplace_back(n);
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int Env::lock_fd(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl);
}

std::chrono::system_clock::time_point Env::now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point Env::monotonic_now() { return std::chrono::steady_clock::now(); }
void Env::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

pid_t Env::spawn(const ProcessSpec& spec) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view kv = *e;
        if (spec.env.contains(std::string(kv.substr(0, kv.find('='))))) continue;
        env_strings.emplace_back(kv);
    }
    for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    pid_t child = -1;
    int rc = ::posix_spawnp(&child, spec.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return child;
}

pid_t Env::wait(pid_t pid, int* status) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int Env::kill(pid_t pid, int sig) { return ::kill(pid, sig); }
pid_t Env::pid() { return ::getpid(); }

std::optional<std::string> Env::get_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

int Env::unset_env(std::string_view name) { return ::unsetenv(std::string(name).c_str()); }

Error os_error(int errnum) { return Error(std::system_category().message(errnum)); }

namespace {

std::unexpected<Error> fail_os(std::string context, int errnum) {
    return std::unexpected(Error(std::move(context), os_error(errnum)));
}

}  // namespace

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        reset();
        env_ = o.env_;
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Status File::close() {
    if (fd_ < 0) return {};
    int rc = env_->close(std::exchange(fd_, -1));
    if (rc != 0) return std::unexpected(os_error(errno));
    return {};
}

void File::reset() {
    if (fd_ >= 0) env_->close(std::exchange(fd_, -1));
}

Result<File> open_file(Env& env, const stdfs::path& path, int flags, mode_t mode) {
    int fd = env.open(path.c_str(), flags, mode);
    if (fd < 0) return fail_os(fmt::format("open {}", path.string()), errno);
    return File(env, fd);
}

Status write_all(Env& env, int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t len = bytes.size();
    while (len > 0) {
        ssize_t n = env.write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> read_file(Env& env, const stdfs::path& path, std::size_t max_bytes) {
    KV_TRY(File f, open_file(env, path, O_RDONLY | O_NONBLOCK));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = env.read(f.fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(fmt::format("read {}", path.string()), errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return failf("read {}: larger than {} bytes", path.string(), max_bytes);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::size_t> pread_full(Env& env, int fd, void* buf, std::size_t len, off_t offset) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = env.pread(fd, static_cast<char*>(buf) + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<struct stat> stat_path(Env& env, const stdfs::path& path) {
    struct stat st {};
    if (env.stat(path.c_str(), &st) != 0) return fail_os(fmt::format("stat {}", path.string()), errno);
    return st;
}

Result<std::optional<struct stat>> stat_if_exists(Env& env, const stdfs::path& path) {
    struct stat st {};
    if (env.stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return fail_os(fmt::format("stat {}", path.string()), errno);
}

Result<std::vector<std::string>> list_dir(Env& env, const stdfs::path& dir) {
    std::vector<std::string> names;
    if (env.list_dir(dir.c_str(), &names) != 0) return fail_os(fmt::format("list {}", dir.string()), errno);
    return names;
}

Status remove_file(Env& env, const stdfs::path& path) {
    if (env.unlink(path.c_str()) != 0 && errno != ENOENT) return fail_os(fmt::format("remove {}", path.string()), errno);
    return {};
}

Status remove_all(Env& env, const stdfs::path& path) {
    // unlink removes files and links without following them and refuses directories.
    if (env.unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) return fail_os(fmt::format("remove {}", path.string()), errno);
    KV_TRY(auto names, list_dir(env, path));
    for (const auto& n : names) KV_TRY_VOID(remove_all(env, path / n));
    if (env.rmdir(path.c_str()) != 0 && errno != ENOENT) return fail_os(fmt::format("remove {}", path.string()), errno);
    return {};
}

Status create_dirs(Env& env, const stdfs::path& path, mode_t mode) {
    stdfs::path at;
    for (const auto& part : path.lexically_normal()) {
        at /= part;
        if (part.empty() || part == "/" || part == ".") continue;
        if (env.mkdir(at.c_str(), mode) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && env.stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail_os(fmt::format("create directory {}", at.string()), err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

Result<FileLock> lock_file(Env& env, const stdfs::path& path) {
    int fd = env.open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return fail_os(fmt::format("lock {}", path.string()), errno);
    File file(env, fd);
    if (env.lock_fd(fd) != 0) {
        int err = errno;
        if (err == EAGAIN || err == EACCES)
            return std::unexpected(Error(fmt::format("lock {}", path.string()), Error("locked by another process")));
        return fail_os(fmt::format("lock {}", path.string()), err);
    }
    return FileLock(std::move(file), path);
}

std::int64_t unix_millis(Env& env) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(env.now().time_since_epoch()).count();
}

}  // namespace korvane::platform::env
