// File-system layer: atomic publication of files (temp name, flush, rename, flush the directory),
// durable directory creation, and checks on names taken from outside before they reach a path.
// Every system call goes through platform/env. Depends on platform/base and platform/env only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"

namespace korvane::platform::fs {

// The seam the publish helpers call through; tests hand in a failing or crashing one.
using FileOps = env::Env;
inline FileOps& system_file_ops() { return env::Env::system(); }

using env::os_error;

// True for a name that stays one entry of the directory it is joined to: not empty, not "." or
// "..", and without "/", "\\" or NUL.
bool is_safe_path_component(std::string_view text);

// A file written under a uniquely named temporary beside `path` and published over it in one
// step: readers see the old file or the new one, never a partial one. Dropped before `commit()`,
// it is abandoned. After a failed step the file is abandoned and every later call fails.
class AtomicFile {
public:
    // Creates the temporary with `mode` (0600 for secrets; the umask still applies).
    static Result<AtomicFile> create(env::Env& env, const std::filesystem::path& path, mode_t mode = 0666);

    AtomicFile(AtomicFile&& o) noexcept;
    AtomicFile& operator=(AtomicFile&& o) noexcept;
    ~AtomicFile() { abandon(); }

    Status write(std::string_view bytes);
    // Flushes the temporary, renames it over the target and flushes the directory. A failed fsync
    // fails the commit and is not retried.
    Status commit();
    // Removes the temporary; nothing happens once committed.
    void abandon();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& temp_path() const { return tmp_; }
    // The temporary's descriptor, for writers that copy into it.
    int fd() const { return fd_; }

private:
    AtomicFile(env::Env& env, std::filesystem::path path, std::filesystem::path tmp, int fd)
        : env_(&env), path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    std::unexpected<Error> fail(Error e);

    env::Env* env_ = nullptr;
    std::filesystem::path path_, tmp_;
    int fd_ = -1;
    bool open_ = true;  // neither committed nor abandoned
};

// Publishes `bytes` at `path` through an AtomicFile.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         env::Env& env = env::system_env(), mode_t mode = 0666);

// Publishes a byte copy of the regular file `from` at `to` the same way as write_file_atomic.
// Errors name the step; the caller adds what the copy was for.
Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                        env::Env& env = env::system_env());

// A unique hidden temporary name in the same directory as `path`, for writers that are not
// handed a descriptor (the SQL engine's COPY).
std::filesystem::path temp_path_beside(const std::filesystem::path& path);

// Publishes a finished temporary file: flushes it, renames it over `path` and flushes the directory.
// The temporary file is removed on failure.
Status publish_temp_file(const std::filesystem::path& tmp, const std::filesystem::path& path,
                         env::Env& env = env::system_env());

// Flushes a directory so that entries created or renamed in it survive a crash.
Status sync_directory(const std::filesystem::path& dir, env::Env& env = env::system_env());

// Creates the directory `path` (an existing one is fine) and flushes its parent, so that the new
// entry survives a crash.
Status create_dir_durable(const std::filesystem::path& path, env::Env& env = env::system_env(), mode_t mode = 0777);
// The same for each missing directory on the way to `path`, outermost first.
Status create_dirs_durable(const std::filesystem::path& path, env::Env& env = env::system_env(), mode_t mode = 0777);

}  // namespace korvane::platform::fs
