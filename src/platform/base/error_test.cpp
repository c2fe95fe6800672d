#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

Error chain(int causes) {
    Error e(fmt::format("level {}", causes));
    for (int i = causes - 1; i >= 0; --i) e = Error(fmt::format("level {}", i), std::move(e));
    return e;
}

TEST(ErrorReport, PrintsOneLinePerCauseNumberedFromOne) {
    EXPECT_EQ(format_error_report(Error("boom")), "error: boom\n");
    EXPECT_EQ(format_error_report(chain(1)), "error: level 0\n  1. caused by: level 1\n");
    EXPECT_EQ(format_error_report(chain(3)),
              "error: level 0\n  1. caused by: level 1\n  2. caused by: level 2\n  3. caused by: level 3\n");
    std::string ten = format_error_report(chain(10));
    EXPECT_NE(ten.find("\n  10. caused by: level 10\n"), std::string::npos);
    EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 11);
}

TEST(ErrorReport, WithContextWrapsOnlyFailures) {
    Result<int> ok = 5;
    EXPECT_EQ(*with_context(ok, "never"), 5);
    Result<int> bad = fail("os error");
    auto wrapped = with_context(bad, "reading config file x.toml");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "reading config file x.toml");
    ASSERT_NE(wrapped.error().cause(), nullptr);
    EXPECT_EQ(wrapped.error().cause()->message(), "os error");
    EXPECT_EQ(wrapped.error().chain_text(), "reading config file x.toml: os error");
}

}  // namespace
}  // namespace korvane
