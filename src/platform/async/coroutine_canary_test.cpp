// The two ways g++ 12.2 miscompiles coroutines (see async.hpp), written the approved way. The sanitizer
// build also runs the bad form of the first (canary/) and expects it to fail.
#include "platform/async/async.hpp"
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace korvane::platform::async {
namespace {

Runtime& rt() {
    static Runtime r(Runtime::Options{.workers = 2, .blocking_threads = 2});
    return r;
}

// Counts live instances so a double destruction or a lost one shows up without a sanitizer too.
std::atomic<int> live{0};
struct Tracked {
    std::string text;
    explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
    Tracked(const Tracked& o) : text(o.text) { ++live; }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++live; }
    ~Tracked() { --live; }
};
struct Args {
    Tracked name;
    int n = 0;
};

Task<std::size_t> consume(Args a) {
    co_await sleep(std::chrono::milliseconds(0));
    co_return a.name.text.size() + static_cast<std::size_t>(a.n);
}

Task<Result<std::string>> produce(bool ok) {
    co_await sleep(std::chrono::milliseconds(0));
    if (!ok) co_return fail(std::string(64, 'e'));
    co_return std::string(64, 'v');
}

TEST(CoroutineCanary, AggregateAndLambdaArgumentsBoundToLocalsFirst) {
    live = 0;
    auto total = rt().block_on([]() -> Task<std::size_t> {
        std::size_t sum = 0;
        for (int i = 0; i < 3; ++i) {
            Args args{Tracked(std::string(100, 'x')), i};
            sum += co_await consume(std::move(args));
        }
        std::string captured(100, 'c');
        auto job = [captured] { return captured.size(); };
        sum += co_await blocking(std::move(job));
        co_return sum;
    }());
    EXPECT_EQ(total, 3 * 100 + 0 + 1 + 2 + 100u);
    EXPECT_EQ(live.load(), 0);
}

TEST(CoroutineCanary, ExpectedValuesUnpackedBeforeTheNextSuspension) {
    auto out = rt().block_on([]() -> Task<std::string> {
        std::string value, message;
        {
            auto r = co_await produce(true);
            if (r) value = std::move(*r);
        }
        {
            auto r = co_await produce(false);
            if (!r) message = r.error().message();
        }
        co_await sleep(std::chrono::milliseconds(0));
        co_return value + "|" + message;
    }());
    EXPECT_EQ(out, std::string(64, 'v') + "|" + std::string(64, 'e'));
}

}  // namespace
}  // namespace korvane::platform::async
