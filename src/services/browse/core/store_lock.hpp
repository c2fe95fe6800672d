// One asynchronous lock per edit store, held from reading its manifest to publishing the next one,
// so that two writers of one store never both build on the same head (and never share the
// manifest's fixed temporary name).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/async/async.hpp"
#include "services/browse/core/commit.hpp"

namespace korvane::browse {

class StoreLocks {
public:
    // The lock of one store; the same object for as long as anyone holds on to it.
    std::shared_ptr<platform::async::Mutex> of(const std::filesystem::path& store_dir);

private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<platform::async::Mutex>> locks_;
};

// commit_batch under the store's lock, run on the blocking pool.
boost::asio::awaitable<std::expected<BatchResult, ApplyError>> commit_batch_locked(StoreLocks& locks, CommitTarget target, ApplyReq batch,
                                                                                   std::string body_hash);

}  // namespace korvane::browse
