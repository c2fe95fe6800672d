#include "services/browse/core/store_lock.hpp"

namespace korvane::browse {

std::shared_ptr<platform::async::Mutex> StoreLocks::of(const std::filesystem::path& store_dir) {
    std::lock_guard g(mu_);
    std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
    auto key = store_dir.lexically_normal().string();
    auto& slot = locks_[key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<platform::async::Mutex>();
        slot = lock;
    }
    return lock;
}

boost::asio::awaitable<std::expected<BatchResult, ApplyError>> commit_batch_locked(StoreLocks& locks, CommitTarget target, ApplyReq batch,
                                                                                   std::string body_hash) {
    auto mutex = locks.of(target.store_dir);
    auto guard = co_await mutex->lock();
    auto job = [&target, &batch, &body_hash] { return commit_batch(target, batch, body_hash); };
    auto result = co_await platform::async::blocking(std::move(job));
    co_return result;
}

}  // namespace korvane::browse
