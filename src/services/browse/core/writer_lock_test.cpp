// The grid writer lock between real processes: a second writer is refused with the operator's
// message, a killed holder frees the lock at once, and neither a forked nor an executed child keeps it.
#include "services/browse/core/writer_lock.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/env/fault_env.hpp"

namespace korvane::browse {
namespace {

namespace env = platform::env;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHolderEnv = "KV_GRID_LOCK_HOLDER_ROOT";

// Run as a child process of the tests below: takes the lock, says so with a file, and waits to be killed.
TEST(GridWriterLockHolder, HoldsUntilKilled) {
    const char* root = std::getenv(kHolderEnv);
    if (!root) GTEST_SKIP() << "only run as a child of the lock tests";
    auto lock = acquire_grid_writer_lock(env::system_env(), root, "holder", 0ms);
    if (!lock) std::_Exit(3);
    std::ofstream(stdfs::path(root) / "held") << "1";
    for (;;) ::pause();
}

struct Dir {
    stdfs::path path = stdfs::temp_directory_path() / fmt::format("kv-gridlock-{}-{}", ::getpid(), counter++);
    Dir() {
        stdfs::remove_all(path);
        stdfs::create_directories(path);
    }
    ~Dir() { stdfs::remove_all(path); }
    static inline int counter = 0;
};

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

pid_t start_holder(const stdfs::path& root) {
    env::ProcessSpec spec;
    spec.program = "/proc/self/exe";
    spec.args = {"--gtest_filter=GridWriterLockHolder.HoldsUntilKilled"};
    spec.env[kHolderEnv] = root.string();
    pid_t pid = env::system_env().spawn(spec);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return stdfs::exists(root / "held"); })) << "the holder never took the lock";
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(GridWriterLock, SecondWriterIsRefusedAndAKilledHolderFreesTheLockAtOnce) {
    Dir d;
    pid_t holder = start_holder(d.path);
    auto root = stdfs::canonical(d.path);
    auto refused = acquire_grid_writer_lock(env::system_env(), d.path, "api-local", 0ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("another writable Dede R3 process holds {} for workspaces root {} after waiting 0 ms: {}; run only one local "
                          "writer or use browse_mode=remote",
                          (root / ".korvane-grid-writer.lock").string(), root.string(), env::os_error(EAGAIN).message()));

    // Waiting runs on the Env's clock: 50, 100, 200, 400, 800 ms, then a second at a time.
    env::FaultEnv clock;
    clock.set_now(std::chrono::system_clock::now());
    auto waited = acquire_grid_writer_lock(clock, d.path, "api-local", 3000ms);
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().message().find("after waiting 3000 ms"), std::string::npos) << waited.error().message();
    int attempts = 0;
    for (const auto& c : clock.calls()) attempts += c.op == env::Op::lock;
    EXPECT_EQ(attempts, 8);  // 0, 50, 150, 350, 750, 1550, 2550, 3000

    kill_and_reap(holder);
    auto lock = acquire_grid_writer_lock(env::system_env(), d.path, "api-local", 0ms);
    ASSERT_TRUE(lock) << lock.error().chain_text();
    std::ifstream f(root / ".korvane-grid-writer.lock");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(text.starts_with(fmt::format("pid={}\nrole=api-local\nstarted_at=", ::getpid()))) << text;
    EXPECT_NE(text.find("+00:00\ninstance_id="), std::string::npos) << text;
}

TEST(GridWriterLock, ChildrenDoNotKeepTheLock) {
    Dir d;
    std::optional<GridWriterLock> lock;
    {
        auto l = acquire_grid_writer_lock(env::system_env(), d.path, "api-local", 0ms);
        ASSERT_TRUE(l) << l.error().chain_text();
        lock.emplace(std::move(*l));
    }
    EXPECT_TRUE(lock->still_held());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t forked = ::fork();
    if (forked == 0) {
        // By the time fork returns here the child has dropped its copies of the lock descriptors.
        char one = 1;
        (void)!::write(ready[1], &one, 1);
        for (;;) ::pause();
    }
    ASSERT_GT(forked, 0);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    env::ProcessSpec sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"60"};
    pid_t executed = env::system_env().spawn(sleeper);
    ASSERT_GT(executed, 0);

    // Still ours while we hold it, although two children share our descriptors' history.
    EXPECT_FALSE(acquire_grid_writer_lock(env::system_env(), d.path, "other", 0ms));
    lock.reset();
    auto again = acquire_grid_writer_lock(env::system_env(), d.path, "other", 0ms);
    EXPECT_TRUE(again) << again.error().chain_text();
    kill_and_reap(forked);
    kill_and_reap(executed);
}

TEST(GridWriterLock, AReplacedLockFileIsNotTrusted) {
    Dir d;
    auto lock = acquire_grid_writer_lock(env::system_env(), d.path, "api-local", 0ms);
    ASSERT_TRUE(lock);
    stdfs::remove(d.path / ".korvane-grid-writer.lock");
    EXPECT_FALSE(lock->still_held());
}

TEST(GridWriterLock, ShortestFractionAndUuidForms) {
    using std::chrono::system_clock;
    auto t = system_clock::time_point(std::chrono::seconds(1700000000));
    EXPECT_EQ(rfc3339_shortest(t, "+00:00"), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(rfc3339_shortest(t + 120ms), "2023-11-14T22:13:20.120Z");
    EXPECT_EQ(rfc3339_shortest(t + 5us), "2023-11-14T22:13:20.000005Z");
    auto v7 = uuid_v7(t);
    EXPECT_EQ(v7.size(), 36u);
    EXPECT_EQ(v7[14], '7');
    EXPECT_TRUE(v7.starts_with("018bcfe5-6800-7")) << v7;
    EXPECT_EQ(uuid_v4()[14], '4');
}

}  // namespace
}  // namespace korvane::browse
