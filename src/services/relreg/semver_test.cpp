#include "services/relreg/semver.hpp"

#include <gtest/gtest.h>

namespace korvane::relreg {
namespace {

TEST(ParseSemver, AcceptsTheFullGrammar) {
    EXPECT_EQ(*parse_semver("1.2.3"), (SemVer{1, 2, 3, {}, {}}));
    EXPECT_EQ(*parse_semver("0.0.0"), (SemVer{0, 0, 0, {}, {}}));
    EXPECT_EQ(*parse_semver("1.0.0-alpha.1"), (SemVer{1, 0, 0, {"alpha", "1"}, {}}));
    EXPECT_EQ(*parse_semver("1.0.0-x-y-z.--"), (SemVer{1, 0, 0, {"x-y-z", "--"}, {}}));
    EXPECT_EQ(*parse_semver("1.0.0-0A.is.legal"), (SemVer{1, 0, 0, {"0A", "is", "legal"}, {}}));
    EXPECT_EQ(*parse_semver("1.0.0+001.sha-5114f85"), (SemVer{1, 0, 0, {}, {"001", "sha-5114f85"}}));
    EXPECT_EQ(*parse_semver("1.0.0-rc.1+build.1-2"), (SemVer{1, 0, 0, {"rc", "1"}, {"build", "1-2"}}));
    EXPECT_EQ(*parse_semver("18446744073709551615.0.0"), (SemVer{UINT64_MAX, 0, 0, {}, {}}));
}

TEST(ParseSemver, RefusesWhatTheGrammarDoesNot) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    for (const Case& c : {
             Case{"", "empty version"},
             Case{"1.2", "expected major.minor.patch, got `1.2`"},
             Case{"1.2.3.4", "expected major.minor.patch, got `1.2.3.4`"},
             Case{"v1.2.3", "major version `v1` is not a number"},
             Case{" 1.2.3", "major version ` 1` is not a number"},
             Case{"1..3", "minor version `` is not a number"},
             Case{"01.2.3", "major version `01` has a leading zero"},
             Case{"1.2.03", "patch version `03` has a leading zero"},
             Case{"18446744073709551616.0.0", "major version `18446744073709551616` is too large"},
             Case{"1.2.3-", "empty pre-release identifier"},
             Case{"1.2.3-a..b", "empty pre-release identifier"},
             Case{"1.2.3-01", "numeric pre-release identifier `01` has a leading zero"},
             Case{"1.2.3-a_b", "invalid character in pre-release identifier `a_b`"},
             Case{"1.2.3+", "empty build identifier"},
             Case{"1.2.3+a+b", "invalid character in build identifier `a+b`"},
             Case{"1.2.3-ü", "invalid character in pre-release identifier `ü`"},
         }) {
        auto r = parse_semver(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace korvane::relreg
