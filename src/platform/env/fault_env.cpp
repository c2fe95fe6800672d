#include "platform/env/fault_env.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace korvane::platform::env {

namespace stdfs = std::filesystem;

std::string_view op_name(Op op) {
    switch (op) {
        case Op::open: return "open";
        case Op::read: return "read";
        case Op::pread: return "pread";
        case Op::write: return "write";
        case Op::fsync: return "fsync";
        case Op::ftruncate: return "ftruncate";
        case Op::fstat: return "fstat";
        case Op::close: return "close";
        case Op::rename: return "rename";
        case Op::rename_no_replace: return "rename_no_replace";
        case Op::link: return "link";
        case Op::unlink: return "unlink";
        case Op::stat: return "stat";
        case Op::mkdir: return "mkdir";
        case Op::rmdir: return "rmdir";
        case Op::list_dir: return "list_dir";
        case Op::lock: return "lock";
        case Op::spawn: return "spawn";
        case Op::wait: return "wait";
        case Op::kill: return "kill";
    }
    return "?";
}

namespace {

// One spelling per path, so that a file and its directory are found again whatever form a caller used.
std::string key(const char* path) {
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(path, ec);
    std::string s = (ec ? stdfs::path(path) : abs).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string parent_of(const std::string& path) {
    std::string p = stdfs::path(path).parent_path().string();
    return p.empty() ? std::string("/") : p;
}

int fail_with(int err) {
    errno = err;
    return -1;
}

}  // namespace

FaultEnv::FaultEnv(Env& base) : base_(base) {}

void FaultEnv::fail_nth(Op op, int nth, int err) {
    std::lock_guard lock(mu_);
    nth_rules_.push_back({op, nth, err});
}

void FaultEnv::fail_when(Op op, std::function<bool(const std::string&)> pred, int err) {
    std::lock_guard lock(mu_);
    path_rules_.push_back({op, std::move(pred), err});
}

void FaultEnv::clear_faults() {
    std::lock_guard lock(mu_);
    nth_rules_.clear();
    path_rules_.clear();
}

void FaultEnv::halt_at_call(int nth) {
    std::lock_guard lock(mu_);
    halt_after_ = nth;
    halt_op_.reset();
}

void FaultEnv::halt_at(Op op, int nth) {
    std::lock_guard lock(mu_);
    halt_after_ = nth;
    halt_op_ = op;
}

bool FaultEnv::halted() const {
    std::lock_guard lock(mu_);
    return halted_;
}

std::vector<FaultEnv::Call> FaultEnv::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void FaultEnv::clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
}

int FaultEnv::admit(Op op, const std::string& path, int fd) {
    std::lock_guard lock(mu_);
    calls_.push_back({op, path});
    if (halted_ || (fd >= 0 && dead_fds_.contains(fd))) return EIO;
    if (halt_after_ > 0 && (!halt_op_ || *halt_op_ == op) && --halt_after_ == 0) {
        halted_ = true;
        return EIO;
    }
    for (auto it = nth_rules_.begin(); it != nth_rules_.end(); ++it) {
        if (it->op != op || --it->remaining > 0) continue;
        int err = it->err;
        nth_rules_.erase(it);
        return err;
    }
    for (const auto& r : path_rules_)
        if (r.op == op && r.pred(path)) return r.err;
    return 0;
}

std::string FaultEnv::fd_path(int fd) {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
}

void FaultEnv::entry_changed(Undo u) {
    std::lock_guard lock(mu_);
    undo_.push_back(std::move(u));
}

std::optional<std::string> FaultEnv::bytes_at(const std::string& path) {
    struct stat st {};
    if (base_.stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = read_file(base_, path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void FaultEnv::renamed(const std::string& from, const std::string& to, std::optional<std::string> old_bytes) {
    std::lock_guard lock(mu_);
    for (auto& [fd, p] : fds_)
        if (p == from) p = to;
    if (auto it = synced_size_.find(from); it != synced_size_.end()) {
        synced_size_[to] = it->second;
        synced_size_.erase(it);
    } else {
        synced_size_.erase(to);
    }
    undo_.push_back({old_bytes ? Undo::replaced : Undo::created, parent_of(to), to, std::move(old_bytes)});
}

int FaultEnv::open(const char* path, int flags, mode_t mode) {
    std::string p = key(path);
    if (int err = admit(Op::open, p)) return fail_with(err);
    struct stat before {};
    bool existed = base_.stat(path, &before) == 0;
    int fd = base_.open(path, flags, mode);
    if (fd < 0) return fd;
    std::lock_guard lock(mu_);
    fds_[fd] = p;
    dead_fds_.erase(fd);
    if (!existed) {
        undo_.push_back({Undo::created, parent_of(p), p, std::nullopt});
        synced_size_[p] = 0;
    } else if (S_ISREG(before.st_mode) && !synced_size_.contains(p)) {
        synced_size_[p] = before.st_size;
    }
    return fd;
}

ssize_t FaultEnv::read(int fd, void* buf, std::size_t len) {
    if (int err = admit(Op::read, fd_path(fd), fd)) return fail_with(err);
    return base_.read(fd, buf, len);
}

ssize_t FaultEnv::pread(int fd, void* buf, std::size_t len, off_t offset) {
    if (int err = admit(Op::pread, fd_path(fd), fd)) return fail_with(err);
    return base_.pread(fd, buf, len, offset);
}

ssize_t FaultEnv::write(int fd, const void* buf, std::size_t len) {
    if (int err = admit(Op::write, fd_path(fd), fd)) return fail_with(err);
    return base_.write(fd, buf, len);
}

int FaultEnv::fsync(int fd) {
    std::string p = fd_path(fd);
    if (int err = admit(Op::fsync, p, fd)) return fail_with(err);
    int rc = base_.fsync(fd);
    if (rc != 0) return rc;
    struct stat st {};
    if (base_.fstat(fd, &st) != 0) return rc;
    std::lock_guard lock(mu_);
    if (S_ISDIR(st.st_mode)) {
        std::erase_if(undo_, [&](const Undo& u) { return u.dir == p; });
    } else {
        synced_size_[p] = st.st_size;
    }
    return rc;
}

int FaultEnv::ftruncate(int fd, off_t length) {
    if (int err = admit(Op::ftruncate, fd_path(fd), fd)) return fail_with(err);
    return base_.ftruncate(fd, length);
}

int FaultEnv::fstat(int fd, struct stat* st) {
    if (int err = admit(Op::fstat, fd_path(fd), fd)) return fail_with(err);
    return base_.fstat(fd, st);
}

int FaultEnv::close(int fd) {
    int err = admit(Op::close, fd_path(fd), fd);
    // The descriptor is released even when the call fails, as the system does.
    int rc = base_.close(fd);
    {
        std::lock_guard lock(mu_);
        fds_.erase(fd);
        dead_fds_.erase(fd);
    }
    return err ? fail_with(err) : rc;
}

int FaultEnv::rename(const char* from, const char* to) {
    std::string f = key(from), t = key(to);
    if (int err = admit(Op::rename, f + " -> " + t)) return fail_with(err);
    auto old_bytes = bytes_at(t);
    int rc = base_.rename(from, to);
    if (rc == 0) renamed(f, t, std::move(old_bytes));
    return rc;
}

int FaultEnv::rename_no_replace(const char* from, const char* to) {
    std::string f = key(from), t = key(to);
    if (int err = admit(Op::rename_no_replace, f + " -> " + t)) return fail_with(err);
    int rc = base_.rename_no_replace(from, to);
    if (rc == 0) renamed(f, t, std::nullopt);
    return rc;
}

int FaultEnv::link(const char* from, const char* to) {
    std::string t = key(to);
    if (int err = admit(Op::link, key(from) + " -> " + t)) return fail_with(err);
    int rc = base_.link(from, to);
    if (rc == 0) entry_changed({Undo::created, parent_of(t), t, std::nullopt});
    return rc;
}

int FaultEnv::unlink(const char* path) {
    std::string p = key(path);
    if (int err = admit(Op::unlink, p)) return fail_with(err);
    int rc = base_.unlink(path);
    if (rc == 0) {
        std::lock_guard lock(mu_);
        synced_size_.erase(p);
    }
    return rc;
}

int FaultEnv::stat(const char* path, struct stat* st) {
    if (int err = admit(Op::stat, key(path))) return fail_with(err);
    return base_.stat(path, st);
}

int FaultEnv::mkdir(const char* path, mode_t mode) {
    std::string p = key(path);
    if (int err = admit(Op::mkdir, p)) return fail_with(err);
    int rc = base_.mkdir(path, mode);
    if (rc == 0) entry_changed({Undo::made_dir, parent_of(p), p, std::nullopt});
    return rc;
}

int FaultEnv::rmdir(const char* path) {
    if (int err = admit(Op::rmdir, key(path))) return fail_with(err);
    return base_.rmdir(path);
}

int FaultEnv::list_dir(const char* path, std::vector<std::string>* names) {
    if (int err = admit(Op::list_dir, key(path))) return fail_with(err);
    return base_.list_dir(path, names);
}

int FaultEnv::lock_fd(int fd) {
    if (int err = admit(Op::lock, fd_path(fd), fd)) return fail_with(err);
    return base_.lock_fd(fd);
}

void FaultEnv::crash() {
    std::vector<Undo> undo;
    std::map<std::string, off_t> synced;
    {
        std::lock_guard lock(mu_);
        undo = std::move(undo_);
        synced = std::move(synced_size_);
        undo_.clear();
        synced_size_.clear();
        for (const auto& [fd, p] : fds_) dead_fds_.insert(fd);
        fds_.clear();
        halted_ = false;
        halt_after_ = 0;
        nth_rules_.clear();
        path_rules_.clear();
    }
    for (const auto& [path, size] : synced) {
        struct stat st {};
        if (base_.stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= size) continue;
        if (auto f = open_file(base_, path, O_WRONLY)) base_.ftruncate(f->fd(), size);
    }
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        switch (it->kind) {
            case Undo::created: base_.unlink(it->path.c_str()); break;
            case Undo::made_dir: (void)remove_all(base_, it->path); break;
            case Undo::replaced:
                if (auto f = open_file(base_, it->path, O_WRONLY | O_CREAT | O_TRUNC, 0644))
                    (void)write_all(base_, f->fd(), *it->old_bytes);
                break;
        }
    }
}

void FaultEnv::set_now(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    manual_now_ = t;
}

void FaultEnv::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    if (manual_now_) *manual_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    manual_mono_ += d;
}

std::chrono::system_clock::time_point FaultEnv::now() {
    std::lock_guard lock(mu_);
    if (manual_now_) return *manual_now_;
    return base_.now();
}

std::chrono::steady_clock::time_point FaultEnv::monotonic_now() {
    {
        std::lock_guard lock(mu_);
        if (manual_now_) return manual_mono_;
    }
    return base_.monotonic_now();
}

void FaultEnv::sleep_for(std::chrono::nanoseconds d) {
    bool manual;
    {
        std::lock_guard lock(mu_);
        manual = manual_now_.has_value();
    }
    if (manual)
        advance(d);
    else
        base_.sleep_for(d);
}

pid_t FaultEnv::spawn(const ProcessSpec& spec) {
    if (int err = admit(Op::spawn, spec.program)) return fail_with(err);
    return base_.spawn(spec);
}

pid_t FaultEnv::wait(pid_t pid, int* status) {
    if (int err = admit(Op::wait, std::to_string(pid))) return fail_with(err);
    return base_.wait(pid, status);
}

int FaultEnv::kill(pid_t pid, int sig) {
    if (int err = admit(Op::kill, std::to_string(pid))) return fail_with(err);
    return base_.kill(pid, sig);
}

pid_t FaultEnv::pid() { return base_.pid(); }

std::optional<std::string> FaultEnv::get_env(std::string_view name) { return base_.get_env(name); }
int FaultEnv::unset_env(std::string_view name) { return base_.unset_env(name); }

}  // namespace korvane::platform::env
