// File-system layer: atomic publication of files (temp name, flush, rename, flush the directory)
// and checks on names taken from outside before they reach a path. Depends on platform/base only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "platform/base/error.hpp"

namespace korvane::platform::fs {

// The system calls the publish helpers make, behind one interface so that tests can inject
// failed writes, fsyncs and renames. Each returns what the system call returns and sets errno.
class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buf, std::size_t len);
    virtual ssize_t write(int fd, const void* buf, std::size_t len);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};

// The real system calls.
FileOps& system_file_ops();

// The operating system's text for an errno value, as the cause of a failed step.
Error os_error(int errnum);

// True for a name that stays one entry of the directory it is joined to: not empty, not "." or
// "..", and without "/", "\\" or NUL.
bool is_safe_path_component(std::string_view text);

// Publishes `bytes` at `path`: a uniquely named temporary file in the same directory is written
// and flushed, renamed over `path`, and the directory is flushed. Readers see the old file or the
// new one, never a partial one. A failed fsync fails the write and is not retried; the temporary
// file is removed on failure.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         FileOps& ops = system_file_ops());

// Publishes a byte copy of the regular file `from` at `to` the same way as write_file_atomic.
// Errors name the step; the caller adds what the copy was for.
Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                        FileOps& ops = system_file_ops());

// A unique hidden temporary name in the same directory as `path`, for writers that are not
// handed a descriptor (the SQL engine's COPY).
std::filesystem::path temp_path_beside(const std::filesystem::path& path);

// Publishes a finished temporary file: flushes it, renames it over `path` and flushes the directory.
// The temporary file is removed on failure.
Status publish_temp_file(const std::filesystem::path& tmp, const std::filesystem::path& path,
                         FileOps& ops = system_file_ops());

// Flushes a directory so that entries created or renamed in it survive a crash.
Status sync_directory(const std::filesystem::path& dir, FileOps& ops = system_file_ops());

}  // namespace korvane::platform::fs
