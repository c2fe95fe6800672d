// The grid single-writer lock: one process at a time writes the edit stores under a workspaces root.
// An open-file-description lock on a close-on-exec descriptor, so a forked or spawned child never
// keeps it and a killed holder frees it at once; after locking, the file at the path must still be
// the file locked (the inode check), else the attempt is repeated.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"

namespace korvane::browse {

inline constexpr std::string_view kWriterLockName = ".korvane-grid-writer.lock";

class GridWriterLock {
public:
    GridWriterLock() = default;
    GridWriterLock(GridWriterLock&&) noexcept = default;
    GridWriterLock& operator=(GridWriterLock&&) = delete;
    ~GridWriterLock();

    const std::filesystem::path& root() const { return root_; }
    bool held() const { return static_cast<bool>(file_); }
    // True while the lock file at the path is still the one this lock holds.
    bool still_held() const;

private:
    friend Result<GridWriterLock> acquire_grid_writer_lock(platform::env::Env&, const std::filesystem::path&, std::string_view,
                                                           std::chrono::milliseconds);
    platform::env::Env* os_ = nullptr;
    std::filesystem::path root_;
    platform::env::File file_;
};

// Waits with a growing back-off (50 ms doubling, at most 1 s) until the lock is held or `limit` has
// passed; a limit of zero makes one attempt.
Result<GridWriterLock> acquire_grid_writer_lock(platform::env::Env& os, const std::filesystem::path& root, std::string_view role,
                                                std::chrono::milliseconds limit);

// RFC 3339 UTC with the fraction cut to 0, 3, 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339_shortest(std::chrono::system_clock::time_point t, std::string_view zone = "Z");
// Hyphenated lower-case UUIDs of version 4 (random) and 7 (time-ordered).
std::string uuid_v4();
std::string uuid_v7(std::chrono::system_clock::time_point now);

}  // namespace korvane::browse
