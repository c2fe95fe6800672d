#include "platform/fs/fs.hpp"

#include "platform/env/fault_env.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform::fs {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-fs-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { stdfs::remove_all(path_); }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> entries(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Records the calls of a publication and fails the one named in `fail_on`.
struct FaultyOps : FileOps {
    std::string fail_on;
    int err = EIO;
    std::vector<std::string> calls;
    std::set<int> dir_fds;

    bool hit(std::string call) {
        calls.push_back(call);
        if (call != fail_on) return false;
        errno = err;
        return true;
    }
    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileOps::open(path, flags, mode);
        if (fd >= 0 && (flags & O_DIRECTORY)) dir_fds.insert(fd);
        return fd;
    }
    ssize_t write(int fd, const void* buf, std::size_t len) override {
        if (hit("write")) return -1;
        return FileOps::write(fd, buf, len);
    }
    int fsync(int fd) override {
        if (hit(dir_fds.contains(fd) ? "fsync_dir" : "fsync_file")) return -1;
        return FileOps::fsync(fd);
    }
    int close(int fd) override {
        dir_fds.erase(fd);
        return FileOps::close(fd);
    }
    int rename(const char* from, const char* to) override {
        if (hit("rename")) return -1;
        return FileOps::rename(from, to);
    }
};

TEST(SafePathComponent, AcceptsOnlySingleEntries) {
    for (std::string_view ok : {"stable", "1.2.0", " 1.2.0 ", "a..b", "...", ".hidden", "x y"})
        EXPECT_TRUE(is_safe_path_component(ok)) << ok;
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("/"), std::string_view("../x"),
                                 std::string_view("a\\b"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(is_safe_path_component(bad)) << bad;
}

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir.path() / "feed.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    ASSERT_TRUE(write_file_atomic(target, std::string("new\0bytes", 9)));
    EXPECT_EQ(read_all(target), std::string("new\0bytes", 9));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"feed.json"});
}

TEST(WriteFileAtomic, FlushesTheFileBeforeRenameAndTheDirectoryAfter) {
    TempDir dir;
    FaultyOps ops;
    ASSERT_TRUE(write_file_atomic(dir.path() / "f", "x", ops));
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"write", "fsync_file", "rename", "fsync_dir"}));
}

TEST(WriteFileAtomic, FailedStepKeepsTheOldFileAndIsNotRetried) {
    struct Case {
        std::string fail_on;
        std::string context_prefix;
        bool new_content_visible;
    };
    for (const Case& c : {Case{"write", "write temp ", false}, Case{"fsync_file", "sync temp ", false},
                          Case{"rename", "rename into ", false}, Case{"fsync_dir", "sync directory ", true}}) {
        SCOPED_TRACE(c.fail_on);
        TempDir dir;
        auto target = dir.path() / "f";
        ASSERT_TRUE(write_file_atomic(target, "old"));
        FaultyOps ops;
        ops.fail_on = c.fail_on;
        auto r = write_file_atomic(target, "new", ops);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.context_prefix)) << r.error().message();
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), "Input/output error");
        EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), c.fail_on), 1);
        EXPECT_EQ(read_all(target), c.new_content_visible ? "new" : "old");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
    }
}

TEST(WriteFileAtomic, MissingDirectoryNamesTheTemporary) {
    TempDir dir;
    auto r = write_file_atomic(dir.path() / "missing" / "f", "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("write temp " + (dir.path() / "missing" / ".f.").string()))
        << r.error().message();
    EXPECT_EQ(r.error().cause()->message(), "No such file or directory");
}

TEST(WriteFileAtomic, ConcurrentWritersNeverTearTheFile) {
    TempDir dir;
    auto target = dir.path() / "f";
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) contents.push_back(std::string(100000, static_cast<char>('a' + i)));
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k)
                if (!write_file_atomic(target, contents[i])) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_NE(std::find(contents.begin(), contents.end(), read_all(target)), contents.end());
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST(CopyFileAtomic, CopiesBytesExactlyAcrossBuffers) {
    TempDir dir;
    std::string data(300000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    {
        std::ofstream(dir.path() / "src", std::ios::binary) << data;
    }
    std::ofstream(dir.path() / "dst", std::ios::binary) << "previous";
    ASSERT_TRUE(copy_file_atomic(dir.path() / "src", dir.path() / "dst"));
    EXPECT_EQ(read_all(dir.path() / "dst"), data);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(CopyFileAtomic, RefusesMissingAndNonRegularSources) {
    TempDir dir;
    auto missing = copy_file_atomic(dir.path() / "nope", dir.path() / "dst");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "nope").string());

    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    auto fifo = copy_file_atomic(dir.path() / "fifo", dir.path() / "dst");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), (dir.path() / "fifo").string() + " is not a regular file");
    EXPECT_FALSE(stdfs::exists(dir.path() / "dst"));
}

using env::FaultEnv;
using env::Op;

// Filters a call log to the steps that decide what survives a crash.
std::vector<std::string> durable_steps(const FaultEnv& env) {
    std::vector<std::string> out;
    for (const auto& c : env.calls())
        if (c.op == Op::write || c.op == Op::fsync || c.op == Op::rename || c.op == Op::mkdir)
            out.push_back(std::string(env::op_name(c.op)) + " " + c.path);
    return out;
}

TEST(AtomicFile, CrashAtAnyStepLeavesTheOldOrTheNewFileAndNoTemporary) {
    // The number of calls of one full publication, from a run that does not crash.
    std::size_t total = 0;
    std::size_t dir_synced_at = 0;  // the call after which the new file must survive
    {
        TempDir dir;
        ASSERT_TRUE(write_file_atomic(dir.path() / "f", "old"));
        FaultEnv env;
        ASSERT_TRUE(write_file_atomic(dir.path() / "f", "new", env));
        auto calls = env.calls();
        total = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].op == Op::fsync && calls[i].path == dir.path().string()) dir_synced_at = i + 1;
        ASSERT_GT(dir_synced_at, 0u);
    }
    for (std::size_t step = 1; step <= total + 1; ++step) {
        SCOPED_TRACE(step);
        TempDir dir;
        auto target = dir.path() / "f";
        ASSERT_TRUE(write_file_atomic(target, "old"));
        FaultEnv env;
        env.halt_at_call(static_cast<int>(step));
        auto r = write_file_atomic(target, "new", env);
        // Closing the flushed directory may fail unseen; every step up to its flush must not.
        if (step <= dir_synced_at) EXPECT_FALSE(r);
        if (step > total) EXPECT_TRUE(r);
        env.crash();
        EXPECT_EQ(read_all(target), step > dir_synced_at ? "new" : "old");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
    }
}

TEST(AtomicFile, StreamsChunksWithTheGivenModeAndAbandonsWhenDropped) {
    TempDir dir;
    auto target = dir.path() / "secret";
    {
        auto file = AtomicFile::create(env::system_env(), target, 0600);
        ASSERT_TRUE(file);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(file->write(std::string(70000, static_cast<char>('a' + i))));
        EXPECT_FALSE(stdfs::exists(target));
        ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(read_all(target), std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c'));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        auto file = AtomicFile::create(env::system_env(), target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("half"));
        EXPECT_EQ(entries(dir.path()).size(), 2u);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_all(target).size(), 210000u);
}

TEST(AtomicFile, FailedFsyncIsFinalAndNeverRetried) {
    TempDir dir;
    auto target = dir.path() / "f";
    FaultEnv env;
    env.fail_nth(Op::fsync, 1);
    auto file = AtomicFile::create(env, target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("data"));
    auto first = file->commit();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message().starts_with("sync temp ")) << first.error().message();
    auto again = file->commit();
    ASSERT_FALSE(again);
    EXPECT_FALSE(file->write("more"));
    auto temp = file->temp_path().string();
    EXPECT_EQ(durable_steps(env), (std::vector<std::string>{"write " + temp, "fsync " + temp}));
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(CreateDirsDurable, FlushesEachParentAfterItsNewEntry) {
    TempDir dir;
    ASSERT_TRUE(stdfs::create_directory(dir.path() / "a"));
    FaultEnv env;
    ASSERT_TRUE(create_dirs_durable(dir.path() / "a" / "b" / "c", env));
    auto a = (dir.path() / "a").string();
    EXPECT_EQ(durable_steps(env), (std::vector<std::string>{"mkdir " + a + "/b", "fsync " + a, "mkdir " + a + "/b/c",
                                                            "fsync " + a + "/b"}));
    env.crash();
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "a" / "b" / "c"));

    // The same directory made without the flush is lost, and an existing one is flushed again.
    ASSERT_EQ(env.mkdir((dir.path() / "lost").c_str(), 0777), 0);
    env.crash();
    EXPECT_FALSE(stdfs::exists(dir.path() / "lost"));
    ASSERT_EQ(env.mkdir((dir.path() / "kept").c_str(), 0777), 0);
    env.clear_calls();
    ASSERT_TRUE(create_dir_durable(dir.path() / "kept/", env));
    EXPECT_EQ(durable_steps(env), (std::vector<std::string>{"mkdir " + (dir.path() / "kept").string(),
                                                            "fsync " + dir.path().string()}));
    env.crash();
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "kept"));

    auto over_file = create_dir_durable(dir.path() / "a" / "b" / "c", env);
    EXPECT_TRUE(over_file);
    std::ofstream(dir.path() / "file") << "x";
    auto refused = create_dir_durable(dir.path() / "file", env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "create directory " + (dir.path() / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace korvane::platform::fs
