#include "platform/base/text.hpp"

#include <gtest/gtest.h>

namespace korvane::text {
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

}  // namespace
}  // namespace korvane::text
