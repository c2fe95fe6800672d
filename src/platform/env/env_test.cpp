#include "platform/env/env.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/env/fault_env.hpp"

namespace korvane::platform::env {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-env-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { stdfs::remove_all(path_); }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

std::vector<std::string> sorted_entries(Env& env, const stdfs::path& dir) {
    auto names = list_dir(env, dir);
    EXPECT_TRUE(names) << names.error().message();
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
}

void put(Env& env, const stdfs::path& path, std::string_view bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    auto f = open_file(env, path, flags, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(write_all(env, f->fd(), bytes));
}

void sync(Env& env, const stdfs::path& path) {
    auto f = open_file(env, path, O_RDONLY);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(env.fsync(f->fd()), 0);
}

std::string content(const stdfs::path& path) {
    auto r = read_file(Env::system(), path);
    return r ? *r : "<" + r.error().chain_text() + ">";
}

TEST(FileLock, SecondDescriptionInTheSameProcessIsRefused) {
    TempDir dir;
    auto path = dir.path() / "lock";
    auto first = lock_file(path);
    ASSERT_TRUE(first) << first.error().message();
    auto second = lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain_text(), "lock " + path.string() + ": locked by another process");
    *first = FileLock();
    EXPECT_TRUE(lock_file(path));
}

// The child tries the lock and reports by its exit status: 0 taken, 1 refused as locked, 2 other.
int lock_in_child(const stdfs::path& path) {
    pid_t child = ::fork();
    if (child == 0) {
        auto r = lock_file(path);
        if (r) ::_exit(0);
        ::_exit(r.error().chain_text().ends_with("locked by another process") ? 1 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, HeldAcrossProcessesUntilReleased) {
    TempDir dir;
    auto path = dir.path() / "lock";
    auto held = lock_file(path);
    ASSERT_TRUE(held);
    EXPECT_EQ(lock_in_child(path), 1);
    *held = FileLock();
    EXPECT_EQ(lock_in_child(path), 0);
}

TEST(FileLock, DescriptorIsNotInheritedByChildren) {
    TempDir dir;
    auto path = dir.path() / "lock";
    auto held = lock_file(path);
    ASSERT_TRUE(held);
    // A child that outlives the holder must not keep the lock: the holder's descriptor is
    // close-on-exec, so the exec'd shell has no copy of it.
    ProcessSpec spec{.program = "/bin/sh", .args = {"-c", "ls -l /proc/self/fd | grep -c " + path.filename().string()}};
    pid_t child = Env::system().spawn(spec);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(Env::system().wait(child, &status), child);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "grep found the lock file among the child's descriptors";
}

TEST(Process, SpawnPassesArgumentsEnvironmentAndDirectory) {
    TempDir dir;
    Env& env = Env::system();
    ProcessSpec spec{.program = "sh",
                     .args = {"-c", R"sh(test "$(pwd)" = "$1" && test "$KORVANE_T" = "a b" && exit 7)sh", "sh",
                              dir.path().string()},
                     .env = {{"KORVANE_T", "a b"}},
                     .cwd = dir.path()};
    pid_t child = env.spawn(spec);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(env.wait(child, &status), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Process, KillEndsAChildAndAMissingProgramIsAnError) {
    Env& env = Env::system();
    pid_t child = env.spawn({.program = "sleep", .args = {"600"}});
    ASSERT_GT(child, 0);
    EXPECT_EQ(env.kill(child, 0), 0);
    ASSERT_EQ(env.kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(env.wait(child, &status), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    errno = 0;
    EXPECT_EQ(env.spawn({.program = "/nonexistent/korvane-no-such-program"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Environment, ReadsVariables) {
    ::setenv("KORVANE_ENV_TEST", "value=with=equals", 1);
    ::unsetenv("KORVANE_ENV_TEST_MISSING");
    EXPECT_EQ(Env::system().get_env("KORVANE_ENV_TEST"), "value=with=equals");
    EXPECT_EQ(Env::system().get_env("KORVANE_ENV_TEST_MISSING"), std::nullopt);
}

TEST(Directories, CreateListAndRemoveTrees) {
    TempDir dir;
    Env& env = Env::system();
    ASSERT_TRUE(create_dirs(env, dir.path() / "a" / "b" / "c"));
    ASSERT_TRUE(create_dirs(env, dir.path() / "a" / "b"));  // existing is fine
    put(env, dir.path() / "a" / "b" / "f", "x");
    auto over_file = create_dirs(env, dir.path() / "a" / "b" / "f" / "g");
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().message(), "create directory " + (dir.path() / "a" / "b" / "f").string());
    EXPECT_EQ(sorted_entries(env, dir.path() / "a" / "b"), (std::vector<std::string>{"c", "f"}));

    // A link into another tree is removed, not followed.
    ASSERT_TRUE(create_dirs(env, dir.path() / "keep"));
    put(env, dir.path() / "keep" / "k", "kept");
    stdfs::create_directory_symlink(dir.path() / "keep", dir.path() / "a" / "b" / "c" / "link");
    ASSERT_TRUE(remove_all(env, dir.path() / "a"));
    ASSERT_TRUE(remove_all(env, dir.path() / "a"));  // nothing there is fine
    EXPECT_EQ(sorted_entries(env, dir.path()), std::vector<std::string>{"keep"});
    EXPECT_EQ(content(dir.path() / "keep" / "k"), "kept");
}

TEST(Files, ReadWithBudgetAndPositionalReads) {
    TempDir dir;
    Env& env = Env::system();
    auto path = dir.path() / "f";
    put(env, path, "0123456789");
    EXPECT_EQ(read_file(env, path, 10).value_or("?"), "0123456789");
    auto over = read_file(env, path, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "read " + path.string() + ": larger than 9 bytes");

    auto f = open_file(env, path, O_RDONLY);
    ASSERT_TRUE(f);
    char buf[8] = {};
    EXPECT_EQ(pread_full(env, f->fd(), buf, 4, 3).value_or(99), 4u);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(pread_full(env, f->fd(), buf, 8, 7).value_or(99), 3u);

    auto missing = stat_if_exists(env, dir.path() / "none");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto gone = open_file(env, dir.path() / "none", O_RDONLY);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "open " + (dir.path() / "none").string() + ": No such file or directory");
}

TEST(Files, RenameNoReplaceRefusesAnExistingTarget) {
    TempDir dir;
    Env& env = Env::system();
    put(env, dir.path() / "a", "a");
    put(env, dir.path() / "b", "b");
    errno = 0;
    EXPECT_EQ(env.rename_no_replace((dir.path() / "a").c_str(), (dir.path() / "b").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(env.rename_no_replace((dir.path() / "a").c_str(), (dir.path() / "c").c_str()), 0);
    EXPECT_EQ(content(dir.path() / "b"), "b");
    EXPECT_EQ(content(dir.path() / "c"), "a");
}

TEST(FaultEnv, CrashKeepsOnlyWhatWasFlushed) {
    struct Case {
        std::string name;
        std::function<void(FaultEnv&, const stdfs::path&)> act;
        std::vector<std::string> entries_after;
        std::string f_after;  // content of "f" when it survives
    };
    std::vector<Case> cases = {
        {"created and flushed, directory not", [](FaultEnv& e, const stdfs::path& d) {
             put(e, d / "f", "abc");
             sync(e, d / "f");
         }, {"old"}, ""},
        {"created, directory flushed, data not", [](FaultEnv& e, const stdfs::path& d) {
             put(e, d / "f", "abc");
             sync(e, d);
         }, {"f", "old"}, ""},
        {"data flushed, later append not", [](FaultEnv& e, const stdfs::path& d) {
             put(e, d / "f", "abc");
             sync(e, d / "f");
             sync(e, d);
             put(e, d / "f", "def", O_WRONLY | O_APPEND);
         }, {"f", "old"}, "abc"},
        {"existing file appended without flush", [](FaultEnv& e, const stdfs::path& d) {
             put(e, d / "old", "more", O_WRONLY | O_APPEND);
         }, {"old"}, ""},
        {"renamed over, directory not flushed", [](FaultEnv& e, const stdfs::path& d) {
             put(e, d / "t", "new");
             sync(e, d / "t");
             ASSERT_EQ(e.rename((d / "t").c_str(), (d / "old").c_str()), 0);
         }, {"old"}, ""},
        {"renamed, directory flushed", [](FaultEnv& e, const stdfs::path& d) {
             put(e, d / "t", "new");
             sync(e, d / "t");
             ASSERT_EQ(e.rename((d / "t").c_str(), (d / "f").c_str()), 0);
             sync(e, d);
         }, {"f", "old"}, "new"},
        {"directory made, parent not flushed", [](FaultEnv& e, const stdfs::path& d) {
             ASSERT_EQ(e.mkdir((d / "sub").c_str(), 0777), 0);
             put(e, d / "sub" / "x", "x");
             sync(e, d / "sub" / "x");
             sync(e, d / "sub");
         }, {"old"}, ""},
        {"linked, directory not flushed", [](FaultEnv& e, const stdfs::path& d) {
             ASSERT_EQ(e.link((d / "old").c_str(), (d / "f").c_str()), 0);
         }, {"old"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put(Env::system(), dir.path() / "old", "old");
        FaultEnv env;
        c.act(env, dir.path());
        env.crash();
        EXPECT_EQ(sorted_entries(Env::system(), dir.path()), c.entries_after);
        EXPECT_EQ(content(dir.path() / "old"), "old");
        if (std::count(c.entries_after.begin(), c.entries_after.end(), "f")) EXPECT_EQ(content(dir.path() / "f"), c.f_after);
    }
}

TEST(FaultEnv, FailsChosenCallsWithTheChosenError) {
    TempDir dir;
    FaultEnv env;
    env.fail_nth(Op::write, 2, ENOSPC);
    env.fail_when(Op::open, [](const std::string& p) { return p.ends_with("/blocked"); }, EACCES);
    auto f = open_file(env, dir.path() / "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f);
    EXPECT_EQ(env.write(f->fd(), "a", 1), 1);
    errno = 0;
    EXPECT_EQ(env.write(f->fd(), "b", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(env.write(f->fd(), "c", 1), 1);  // once only
    for (int i = 0; i < 2; ++i) {
        auto blocked = open_file(env, dir.path() / "blocked", O_WRONLY | O_CREAT, 0644);
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().cause()->message(), "Permission denied");
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "blocked"));
    env.clear_faults();
    EXPECT_TRUE(open_file(env, dir.path() / "blocked", O_WRONLY | O_CREAT, 0644));
    EXPECT_EQ(content(dir.path() / "f"), "ac");
}

TEST(FaultEnv, HaltStopsEveryCallUntilTheCrash) {
    TempDir dir;
    FaultEnv env;
    auto f = open_file(env, dir.path() / "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f);
    env.halt_at(Op::fsync, 1);
    EXPECT_EQ(env.write(f->fd(), "a", 1), 1);
    EXPECT_EQ(env.fsync(f->fd()), -1);
    EXPECT_TRUE(env.halted());
    struct stat st {};
    EXPECT_EQ(env.stat(dir.path().c_str(), &st), -1);
    EXPECT_EQ(env.write(f->fd(), "b", 1), -1);
    env.crash();
    EXPECT_FALSE(env.halted());
    // A descriptor from before the crash belongs to a dead process.
    errno = 0;
    EXPECT_EQ(env.write(f->fd(), "c", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(stdfs::exists(dir.path() / "f"));
    EXPECT_EQ(env.stat(dir.path().c_str(), &st), 0);
}

TEST(FaultEnv, ManualClockMovesOnlyWhenTold) {
    FaultEnv env;
    auto start = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 12h;
    env.set_now(start);
    auto mono = env.monotonic_now();
    EXPECT_EQ(env.now(), start);
    EXPECT_EQ(unix_millis(env), 1709208000000);
    env.sleep_for(90s);
    env.advance(10ms);
    EXPECT_EQ(env.now(), start + 90s + 10ms);
    EXPECT_EQ(env.monotonic_now() - mono, 90s + 10ms);
}

}  // namespace
}  // namespace korvane::platform::env
