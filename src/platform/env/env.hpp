// Operating-system seam: every file, directory, lock, clock, process and environment access goes
// through one `Env`, so that tests can inject failed calls, lost unflushed data and crashes, and
// move time by hand. Depends on platform/base only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace korvane::platform::env {

// What a child process is started with. `env` entries replace or add to the parent's environment.
struct ProcessSpec {
    std::string program;            // looked up on PATH when it has no '/'
    std::vector<std::string> args;  // after the program name
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;  // empty: the parent's
};

// The system calls the platform makes. Each virtual returns what the system call returns and sets
// errno, so a test subclass overrides only the calls it fails. The base class makes the real calls;
// `Env::system()` is the one every caller uses unless handed another.
class Env {
public:
    virtual ~Env() = default;

    static Env& system();

    // Files. Descriptors are opened close-on-exec whatever `flags` says.
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buf, std::size_t len);
    virtual ssize_t pread(int fd, void* buf, std::size_t len, off_t offset);
    virtual ssize_t write(int fd, const void* buf, std::size_t len);
    virtual int fsync(int fd);
    virtual int ftruncate(int fd, off_t length);
    virtual int fstat(int fd, struct stat* st);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    // Fails with EEXIST instead of replacing an existing `to`.
    virtual int rename_no_replace(const char* from, const char* to);
    virtual int link(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int stat(const char* path, struct stat* st);

    // Directories. `list_dir` fills the entry names, without "." and "..", in no set order.
    virtual int mkdir(const char* path, mode_t mode);
    virtual int rmdir(const char* path);
    virtual int list_dir(const char* path, std::vector<std::string>* names);

    // Takes an exclusive open-file-description lock on the whole file without waiting; fails with
    // EAGAIN when another description holds it (in this process or another).
    virtual int lock_fd(int fd);

    // Clocks.
    virtual std::chrono::system_clock::time_point now();
    virtual std::chrono::steady_clock::time_point monotonic_now();
    virtual void sleep_for(std::chrono::nanoseconds d);

    // Processes. `spawn` returns the child's pid or -1; `wait` stores the raw wait status.
    virtual pid_t spawn(const ProcessSpec& spec);
    virtual pid_t wait(pid_t pid, int* status);
    virtual int kill(pid_t pid, int sig);
    virtual pid_t pid();

    // The environment.
    virtual std::optional<std::string> get_env(std::string_view name);
    // Removes the variable from this process's environment, so children started later do not see it.
    virtual int unset_env(std::string_view name);
};

// The real system, as a free function for default arguments.
inline Env& system_env() { return Env::system(); }

// The operating system's text for an errno value, as the cause of a failed step.
Error os_error(int errnum);

// An open descriptor closed through its Env when dropped.
class File {
public:
    File() = default;
    File(Env& env, int fd) : env_(&env), fd_(fd) {}
    File(File&& o) noexcept : env_(o.env_), fd_(std::exchange(o.fd_, -1)) {}
    File& operator=(File&& o) noexcept;
    ~File() { reset(); }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the system's error; a later drop does nothing.
    Status close();
    void reset();

private:
    Env* env_ = nullptr;
    int fd_ = -1;
};

// Result-returning steps over an Env; each error names the step and the path and carries the
// system's text as its cause.
Result<File> open_file(Env& env, const std::filesystem::path& path, int flags, mode_t mode = 0);
Status write_all(Env& env, int fd, std::string_view bytes);
// Reads the whole file; refuses one larger than `max_bytes`. Opened non-blocking, so that a FIFO
// reads as empty instead of waiting for a writer.
Result<std::string> read_file(Env& env, const std::filesystem::path& path,
                              std::size_t max_bytes = static_cast<std::size_t>(-1));
// Fills `buf` from `offset` unless the file ends first; returns the bytes read.
Result<std::size_t> pread_full(Env& env, int fd, void* buf, std::size_t len, off_t offset);
Result<struct stat> stat_path(Env& env, const std::filesystem::path& path);
// nullopt when nothing is at `path`.
Result<std::optional<struct stat>> stat_if_exists(Env& env, const std::filesystem::path& path);
Result<std::vector<std::string>> list_dir(Env& env, const std::filesystem::path& dir);
// Removes a file; nothing there is not an error.
Status remove_file(Env& env, const std::filesystem::path& path);
// Removes a file or a directory tree; nothing there is not an error. Symbolic links are removed,
// never followed.
Status remove_all(Env& env, const std::filesystem::path& path);
// Creates `path` and its missing parents, without flushing them.
Status create_dirs(Env& env, const std::filesystem::path& path, mode_t mode = 0777);

// Holds an exclusive lock on a file until dropped. The descriptor is close-on-exec, so children do
// not inherit the lock.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    const std::filesystem::path& path() const { return path_; }

private:
    friend Result<FileLock> lock_file(Env& env, const std::filesystem::path& path);
    FileLock(File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
    File file_;
    std::filesystem::path path_;
};

// Creates `path` if missing and locks it without waiting. When another holder has it the error
// reads "lock {path}" caused by "locked by another process".
Result<FileLock> lock_file(Env& env, const std::filesystem::path& path);
inline Result<FileLock> lock_file(const std::filesystem::path& path) { return lock_file(Env::system(), path); }

// Milliseconds since the Unix epoch on the Env's clock.
std::int64_t unix_millis(Env& env);

}  // namespace korvane::platform::env
