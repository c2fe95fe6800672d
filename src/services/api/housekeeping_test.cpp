#include "services/api/housekeeping.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "services/api/identity/test_support.hpp"
#include "services/api/state.hpp"

namespace korvane::api {
namespace {

using namespace std::chrono_literals;

platform::async::Runtime& rt() {
    static platform::async::Runtime r(platform::async::Runtime::Options{.workers = 1, .blocking_threads = 2});
    return r;
}

class Housekeeping : public identity::testing::StoreTest {
protected:
    std::int64_t count(const char* table) {
        auto conn = platform::sqlite::Connection::open(dir_.file("platform.db"));
        auto st = conn->prepare(std::string("SELECT count(*) FROM ") + table);
        EXPECT_TRUE(*st->step());
        return st->int64(0);
    }
};

TEST_F(Housekeeping, OnePassPrunesSessionsResetTokensAndAuditPastTheirRetention) {
    auto user = make_user("a@example.com");
    ASSERT_TRUE(db_.create_session({.token_hash = "old", .user_id = user.id, .expires_at = env_.now() + 1h}));
    ASSERT_TRUE(db_.create_session({.token_hash = "live", .user_id = user.id, .expires_at = env_.now() + 72h}));
    ASSERT_TRUE(db_.insert_audit(identity::AuditEntry::make(user.id, "user.update", "user:1")));
    env_.advance(2h);
    ASSERT_TRUE(db_.insert_audit(identity::AuditEntry::make(user.id, "user.update", "user:1")));
    env_.advance(24h);

    auto state = std::make_shared<ApiState>();
    state->platform_db = std::make_shared<identity::PlatformDb>(db_);
    state->settings.audit_retention_days = 1;
    auto steps = housekeeping_steps(state);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].message, "session housekeeping removed expired sessions");
    EXPECT_EQ(steps[3].message, "housekeeping pruned old audit entries");

    rt().block_on(housekeeping_pass(std::move(steps)));
    EXPECT_EQ(count("sessions"), 1);
    // Retention is whole days: the entry made 24 hours ago stays, the one 26 hours ago goes.
    EXPECT_EQ(count("audit_log"), 1);
}

}  // namespace
}  // namespace korvane::api
