#include "platform/text/text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace korvane::platform::text {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xd0\xbf\xd1\x80\xd0\xb8", true},  // Cyrillic
        {"\xf0\x9f\x98\x80", true},          // U+1F600
        {"\xff", false},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xd0", false},              // truncated
        {"a\x80", false},             // stray continuation
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, FirstErrorAgreesWithTheDecoder) {
    struct Case {
        std::string_view bytes;
        std::size_t valid_up_to, error_len;  // error_len 0: cut short at the end
    } cases[] = {
        {"ab\xff", 2, 1},
        {"a\xc0\xaf", 1, 1},          // overlong lead byte
        {"\xe0\x80\xaf", 0, 1},       // overlong three-byte form
        {"\xed\xa0\x80", 0, 1},       // surrogate
        {"\xf4\x90\x80\x80", 0, 1},   // above U+10FFFF
        {"\xe2\x82x", 0, 2},          // broken after two bytes
        {"\xd0\xbf\xe2\x82", 2, 0},   // cut short
    };
    for (const auto& c : cases) {
        auto bad = find_utf8_error(c.bytes);
        ASSERT_TRUE(bad) << c.bytes;
        EXPECT_EQ(bad->valid_up_to, c.valid_up_to) << c.bytes;
        EXPECT_EQ(bad->error_len, c.error_len) << c.bytes;
        char32_t cp;
        EXPECT_EQ(decode_utf8(c.bytes, c.valid_up_to, cp), 0u) << c.bytes;
    }
    EXPECT_FALSE(find_utf8_error("\xf0\x9f\x98\x80 \xef\xbf\xbd"));
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string_view bytes, text;
    } cases[] = {
        {"plain \xd0\xbf", "plain \xd0\xbf"},
        {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},                                     // truncated, one mark
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                // surrogate: each byte
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                          // truncated at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"x\xff", "x\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << c.bytes;
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
    }
}

TEST(Trim, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_ws("  a b \t\n"), "a b");
    EXPECT_EQ(trim_unicode_ws("\u3000\u00a0x\u2029"), "x");
    EXPECT_EQ(trim_unicode_ws("\u200bx"), "\u200bx");  // zero-width space is not white space
    EXPECT_TRUE(is_blank(" \t\r\n\v\f\u0085\u1680\u2000\u200a\u2028\u202f\u205f"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_EQ(trim_unicode_ws(" \xff "), "\xff");
}

TEST(SamePath, ComponentWise) {
    struct Case {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"./data/pipeline-ledger", "./data/pipeline-ledger/", true},
        {"./data/pipeline-ledger", "./data//pipeline-ledger", true},
        {"./data/pipeline-ledger", "./data/./pipeline-ledger", true},
        {"./data/pipeline-ledger", "data/pipeline-ledger", false},
        {"./data/pipeline-ledger", "./data/../data/pipeline-ledger", false},
        {"/srv", "srv", false},
        {"/./srv", "/srv", true},
        {"a", "A", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

class ReadFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korvane-text-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    std::filesystem::path dir_;
};

TEST_F(ReadFile, WholeContentWithinTheBudget) {
    const std::string big(200000, 'x');  // more than one read
    struct Case {
        std::string bytes;
        std::size_t budget;
        bool ok;
    } cases[] = {
        {"", 0, true},
        {"abc", 3, true},
        {"abcd", 3, false},
        {big, big.size(), true},
        {big, big.size() - 1, false},
    };
    for (const auto& c : cases) {
        auto r = read_file(write("f", c.bytes), c.budget);
        ASSERT_EQ(r.has_value(), c.ok) << c.bytes.size() << " in " << c.budget;
        if (c.ok) EXPECT_EQ(*r, c.bytes);
        else EXPECT_EQ(r.error().message(), "file is larger than " + std::to_string(c.budget) + " bytes");
    }
}

TEST_F(ReadFile, OsFailuresAndFifosWithoutWriters) {
    auto missing = read_file(dir_ / "missing", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    auto fifo = read_file(dir_ / "fifo", 10);
    ASSERT_TRUE(fifo);
    EXPECT_EQ(*fifo, "");
}

}  // namespace
}  // namespace korvane::platform::text
