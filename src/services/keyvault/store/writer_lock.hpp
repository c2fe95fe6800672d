// The single-writer lock of a data root: a file created exclusively, and an open-file-description
// lock on it held for the life of the process, so an override can tell a live holder from a dead one.
#pragma once

#include <atomic>
#include <memory>

#include "platform/env/env.hpp"
#include "services/keyvault/store/layout.hpp"

namespace korvane::keyvault {

class WriterLock {
public:
    WriterLock(Env& env, fs::path path, std::string content, platform::env::File file)
        : env_(&env), path_(std::move(path)), content_(std::move(content)), file_(std::move(file)) {}
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock() { release(); }

    const fs::path& path() const { return path_; }
    const std::string& content() const { return content_; }
    // Removes the file when it still holds our content; only the first call acts. Never fails.
    void release();

private:
    Env* env_;
    fs::path path_;
    std::string content_;
    platform::env::File file_;
    std::atomic<bool> released_{false};
};

std::string new_lock_token(Env& env);

// `override_stale` removes a lock file left behind, but only when no live process holds its lock.
Result<std::unique_ptr<WriterLock>> acquire_keyvault_writer_lock(Env& env, const fs::path& root, bool override_stale);

}  // namespace korvane::keyvault
