// Two writers of one store at once: each builds on the head the other published, nothing is lost.
#include "services/browse/core/store_lock.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "services/browse/core/store_fixture_test.hpp"

namespace korvane::browse {
namespace {

namespace async = platform::async;
namespace sql = platform::sql;

TEST(GridStoreLock, ConcurrentWritersOfOneStoreAreSerialised) {
    fixture::Store s;
    async::Runtime rt(async::Runtime::Options{.workers = 2, .blocking_threads = 4});
    StoreLocks locks;
    constexpr int kWriters = 6;
    std::deque<sql::QueryContext> ctxs;
    for (int i = 0; i < kWriters; ++i) ctxs.emplace_back(std::move(*sql::QueryContext::open()));
    auto results = rt.block_on([&]() -> boost::asio::awaitable<std::vector<std::expected<BatchResult, ApplyError>>> {
        std::vector<std::expected<BatchResult, ApplyError>> out(kWriters);
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<std::future<void>> done;
        for (int i = 0; i < kWriters; ++i) {
            ApplyReq req;
            req.base_seq = 0;  // every writer saw the same head
            req.batch_id = fmt::format("w{}", i);
            req.mods = {SetCell{i % 5, "Qty", json::Value(100 + i)}, AppendRow{{{"Name", json::Value(fmt::format("r{}", i))}}}};
            auto hash = body_hash_of(req.mods);
            done.push_back(boost::asio::co_spawn(
                ex,
                [&, i, req, hash]() -> boost::asio::awaitable<void> {
                    // Arguments bound to locals first: temporaries inside a co_await expression are not safe with this compiler.
                    CommitTarget target{&platform::env::system_env(), &ctxs[i].connection(), s.dir()};
                    auto op = commit_batch_locked(locks, target, req, hash);
                    out[i] = co_await std::move(op);
                },
                boost::asio::use_future));
        }
        for (auto& f : done)
            while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) co_await async::sleep(std::chrono::milliseconds(2));
        co_return out;
    }());
    // The first writer commits; the others are stale and refused as a version conflict (they append rows).
    int committed = 0;
    for (const auto& r : results) {
        if (r) ++committed;
        else EXPECT_TRUE(r.error().is<ApplyError::StaleBase>()) << r.error().display();
    }
    EXPECT_EQ(committed, 1);
    auto m = s.manifest();
    EXPECT_EQ(m.head_seq, 1u);
    EXPECT_EQ(m.versions.size(), 1u);
    EXPECT_EQ(m.next_rid, 6);
}

}  // namespace
}  // namespace korvane::browse
