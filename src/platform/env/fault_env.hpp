// An Env for fault and crash tests: it wraps a real one, fails chosen calls, stops at a chosen
// step as if the machine had halted, and on `crash()` throws away what a power loss would: file
// bytes written since their last fsync and directory entries made since their directory's last fsync.
#pragma once

#include <functional>
#include <mutex>
#include <set>

#include "platform/env/env.hpp"

namespace korvane::platform::env {

enum class Op {
    open,
    read,
    pread,
    write,
    fsync,
    ftruncate,
    fstat,
    close,
    rename,
    rename_no_replace,
    link,
    unlink,
    stat,
    mkdir,
    rmdir,
    list_dir,
    lock,
    spawn,
    wait,
    kill,
};

std::string_view op_name(Op op);

class FaultEnv : public Env {
public:
    // One call as it reached the Env: its kind and the absolute path it named (for descriptor
    // calls, the path the descriptor was opened with; for renames and links "from -> to").
    struct Call {
        Op op;
        std::string path;
        friend bool operator==(const Call&, const Call&) = default;
    };

    explicit FaultEnv(Env& base = Env::system());

    // The `nth` next call of `op` (counting from 1) fails with `err`, once.
    void fail_nth(Op op, int nth, int err = EIO);
    // Every call of `op` whose path satisfies `pred` fails with `err` until `clear_faults()`.
    void fail_when(Op op, std::function<bool(const std::string& path)> pred, int err = EIO);
    void clear_faults();

    // The `nth` next call (of any kind, or of `op`) is not made: the machine halts there, and it and
    // every later call fail with EIO until `crash()`.
    void halt_at_call(int nth);
    void halt_at(Op op, int nth);
    bool halted() const;

    // Simulates a power loss now: tracked files are cut back to their length at their last fsync,
    // entries created, renamed in or linked since their directory's last fsync are undone (a
    // replaced file comes back), and descriptors open before it fail from now on. Then the Env works
    // again with everything on disk taken as durable. Removals are taken as durable at once.
    void crash();

    // Every call so far, in order.
    std::vector<Call> calls() const;
    void clear_calls();

    // From now on the clocks read manual time starting at `t`; `sleep_for` advances it instead of
    // waiting.
    void set_now(std::chrono::system_clock::time_point t);
    void advance(std::chrono::nanoseconds d);

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t read(int fd, void* buf, std::size_t len) override;
    ssize_t pread(int fd, void* buf, std::size_t len, off_t offset) override;
    ssize_t write(int fd, const void* buf, std::size_t len) override;
    int fsync(int fd) override;
    int ftruncate(int fd, off_t length) override;
    int fstat(int fd, struct stat* st) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int rename_no_replace(const char* from, const char* to) override;
    int link(const char* from, const char* to) override;
    int unlink(const char* path) override;
    int stat(const char* path, struct stat* st) override;
    int mkdir(const char* path, mode_t mode) override;
    int rmdir(const char* path) override;
    int list_dir(const char* path, std::vector<std::string>* names) override;
    int lock_fd(int fd) override;
    std::chrono::system_clock::time_point now() override;
    std::chrono::steady_clock::time_point monotonic_now() override;
    void sleep_for(std::chrono::nanoseconds d) override;
    pid_t spawn(const ProcessSpec& spec) override;
    pid_t wait(pid_t pid, int* status) override;
    int kill(pid_t pid, int sig) override;
    pid_t pid() override;
    std::optional<std::string> get_env(std::string_view name) override;
    int unset_env(std::string_view name) override;

private:
    struct NthRule {
        Op op;
        int remaining;
        int err;
    };
    struct PathRule {
        Op op;
        std::function<bool(const std::string&)> pred;
        int err;
    };
    // An entry change not yet made durable by a flush of `dir`.
    struct Undo {
        enum Kind { created, made_dir, replaced } kind;
        std::string dir;
        std::string path;
        std::optional<std::string> old_bytes;  // replaced: the file that was there
    };

    // Records the call and decides whether it fails; returns the errno to fail with, or 0.
    int admit(Op op, const std::string& path, int fd = -1);
    std::string fd_path(int fd);
    void entry_changed(Undo u);
    void renamed(const std::string& from, const std::string& to, std::optional<std::string> old_bytes);
    std::optional<std::string> bytes_at(const std::string& path);

    Env& base_;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::vector<NthRule> nth_rules_;
    std::vector<PathRule> path_rules_;
    int halt_after_ = 0;  // calls left before halting; 0: off
    std::optional<Op> halt_op_;
    bool halted_ = false;
    std::map<int, std::string> fds_;
    std::set<int> dead_fds_;
    std::map<std::string, off_t> synced_size_;
    std::vector<Undo> undo_;
    std::optional<std::chrono::system_clock::time_point> manual_now_;
    std::chrono::steady_clock::time_point manual_mono_{};
};

}  // namespace korvane::platform::env
