// The digesting writer hashes exactly the bytes the file accepted, whatever the write pattern.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/env/fault_env.hpp"
#include "platform/fs/fs.hpp"
#include "services/browse/core/stamp.hpp"

namespace korvane::browse {
namespace {

namespace env = platform::env;
namespace crypto = platform::crypto;
namespace stdfs = std::filesystem;

// The OS seam with writes that take at most `limit` bytes, as a pipe or a full disk may.
class ShortWriteEnv : public env::Env {
public:
    explicit ShortWriteEnv(std::size_t limit) : limit_(limit) {}
    ssize_t write(int fd, const void* buf, std::size_t len) override { return Env::write(fd, buf, std::min(len, limit_)); }

private:
    std::size_t limit_;
};

class DigestingWriter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (stdfs::temp_directory_path() / "korvane-stamp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    DigestingFileWriter open(env::Env& os) {
        auto f = env::open_file(os, dir_ / "out.parquet", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_TRUE(f) << f.error().message();
        return DigestingFileWriter(os, std::move(*f));
    }
    std::string on_disk() { return *env::read_file(env::system_env(), dir_ / "out.parquet"); }

    // The way a writer of whole buffers uses it: repeat the rest until all of it is taken.
    static void write_everything(DigestingFileWriter& w, std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = w.write(bytes);
            ASSERT_TRUE(n) << n.error().message();
            bytes.remove_prefix(*n);
        }
    }

    stdfs::path dir_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST_F(DigestingWriter, EmptyInputIsTheDigestOfNothing) {
    auto w = open(env::system_env());
    EXPECT_EQ(crypto::hex_lower(w.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DigestingWriter, SplitWritesGiveTheDigestOfTheWhole) {
    const std::string data = pattern(128);
    auto w = open(env::system_env());
    write_everything(w, std::string_view(data).substr(0, 63));
    write_everything(w, std::string_view(data).substr(63, 1));
    write_everything(w, std::string_view(data).substr(64, 64));
    EXPECT_EQ(w.finish(), crypto::sha256(data));
    EXPECT_EQ(on_disk(), data);
}

TEST_F(DigestingWriter, PartialWritesHashOnlyWhatWasAccepted) {
    ShortWriteEnv os(100);
    const std::string data = pattern(1000);
    auto w = open(os);
    auto n = w.write(data);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    write_everything(w, std::string_view(data).substr(100));
    EXPECT_EQ(w.finish(), crypto::sha256(data));
    EXPECT_EQ(on_disk(), data);
}

TEST_F(DigestingWriter, FailedWriteLeavesTheDigestAsItWas) {
    env::FaultEnv os;
    auto w = open(os);
    write_everything(w, "abc");
    os.fail_nth(env::Op::write, 1, ENOSPC);
    auto bad = w.write("lost");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("write"), std::string::npos);
    write_everything(w, "def");
    EXPECT_EQ(w.finish(), crypto::sha256("abcdef"));
    EXPECT_EQ(on_disk(), "abcdef");
}

}  // namespace
}  // namespace korvane::browse
