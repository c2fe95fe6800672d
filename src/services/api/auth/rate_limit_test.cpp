#include "services/api/auth/rate_limit.hpp"

#include <gtest/gtest.h>

#include "platform/env/fault_env.hpp"

namespace korvane::api::auth {
namespace {

using namespace std::chrono_literals;

struct Clocked : ::testing::Test {
    platform::env::FaultEnv clock;
    Clocked() { clock.set_now(std::chrono::system_clock::time_point{}); }
};

TEST_F(Clocked, SubjectFailuresRefuseFromEveryAddressUntilTheWindowEnds) {
    LoginRateLimiter l(clock);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(l.is_allowed("a@x.io", "10.0.0." + std::to_string(i)));
        l.record_failure("a@x.io", "10.0.0." + std::to_string(i));
        clock.advance(1s);
    }
    EXPECT_FALSE(l.is_allowed("a@x.io", "10.9.9.9"));
    EXPECT_TRUE(l.is_allowed("b@x.io", "10.0.0.1"));
    clock.advance(289s);  // 299 s after the first counted failure
    EXPECT_FALSE(l.is_allowed("a@x.io", "10.9.9.9"));
    clock.advance(1s);  // exactly 300 s: expired
    EXPECT_TRUE(l.is_allowed("a@x.io", "10.9.9.9"));
    l.record_failure("a@x.io", "10.9.9.9");  // a new window with a count of one
    for (int i = 0; i < 8; ++i) l.record_failure("a@x.io", "10.9.9.9");
    EXPECT_TRUE(l.is_allowed("a@x.io", "10.9.9.9"));
    l.record_failure("a@x.io", "10.9.9.9");
    EXPECT_FALSE(l.is_allowed("a@x.io", "10.9.9.9"));
}

TEST_F(Clocked, TryAttemptCountsOnlyAllowedAttempts) {
    LoginRateLimiter l(clock);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.try_attempt("tok", "1.1.1.1")) << i;
    clock.advance(100s);
    EXPECT_FALSE(l.try_attempt("tok", "1.1.1.1"));
    clock.advance(200s);  // the window started with the first attempt, not moved by the refusal
    EXPECT_TRUE(l.try_attempt("tok", "1.1.1.1"));
}

TEST_F(Clocked, AnAddressLimitRefusesEverySubjectFromIt) {
    LoginRateLimiter l(clock);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(l.try_attempt("user" + std::to_string(i), "2.2.2.2"));
    EXPECT_FALSE(l.is_allowed("never-seen", "2.2.2.2"));
    EXPECT_FALSE(l.try_attempt("never-seen", "2.2.2.2"));
    EXPECT_TRUE(l.is_allowed("never-seen", "3.3.3.3"));
}

TEST_F(Clocked, ClearSubjectKeepsTheAddressCount) {
    LoginRateLimiter l(clock, {.subject_limit = 2, .address_limit = 3});
    l.record_failure("s", "4.4.4.4");
    l.record_failure("s", "4.4.4.4");
    EXPECT_FALSE(l.is_allowed("s", "5.5.5.5"));
    l.clear_subject("s");
    EXPECT_TRUE(l.is_allowed("s", "5.5.5.5"));
    l.record_failure("t", "4.4.4.4");
    EXPECT_FALSE(l.is_allowed("s", "4.4.4.4")) << "the address kept its two earlier attempts";
}

TEST_F(Clocked, SubjectAndAddressKeysAreSeparate) {
    LoginRateLimiter l(clock, {.subject_limit = 1, .address_limit = 5});
    l.record_failure("6.6.6.6", "7.7.7.7");
    EXPECT_TRUE(l.is_allowed("7.7.7.7", "8.8.8.8")) << "a subject equal to an address text is another key";
    EXPECT_FALSE(l.is_allowed("6.6.6.6", "9.9.9.9"));
}

TEST_F(Clocked, AFullMapEvictsExpiredThenOldestInsteadOfRefusing) {
    LoginRateLimiter l(clock, {.subject_limit = 2, .address_limit = 1000, .max_subject_keys = 3, .max_address_keys = 1000});
    l.record_failure("old", "a");
    l.record_failure("old", "a");
    clock.advance(10s);
    l.record_failure("mid", "a");
    clock.advance(10s);
    l.record_failure("new", "a");
    EXPECT_EQ(l.subject_entries(), 3u);
    EXPECT_FALSE(l.is_allowed("old", "b"));

    // A new key meets the full map: nothing has expired, so the oldest entry makes room.
    EXPECT_TRUE(l.is_allowed("fresh", "b"));
    EXPECT_TRUE(l.try_attempt("fresh", "b"));
    EXPECT_EQ(l.subject_entries(), 3u);
    EXPECT_TRUE(l.is_allowed("old", "b")) << "the oldest entry was evicted";
    l.record_failure("mid", "b");
    EXPECT_FALSE(l.is_allowed("mid", "b")) << "younger entries keep their counts";

    // Once entries expire they go first.
    clock.advance(300s);
    l.record_failure("later", "c");
    l.record_failure("later2", "c");
    EXPECT_EQ(l.subject_entries(), 2u);
}

}  // namespace
}  // namespace korvane::api::auth
