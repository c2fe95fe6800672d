#include <gtest/gtest.h>

#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;

class SessionsTest : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        alice_ = make_user("alice@x.test");
        bob_ = make_user("bob@x.test");
    }
    Session create(const std::string& hash, std::int64_t user, std::chrono::nanoseconds lifetime) {
        auto s = db_.create_session(NewSession{hash, user, db_.now() + lifetime, "agent", "127.0.0.1"});
        EXPECT_TRUE(s) << s.error().chain_text();
        return s.value_or(Session{});
    }
    bool live(const std::string& hash) { return db_.session_with_user(hash)->has_value(); }
    User alice_, bob_;
};

TEST_F(SessionsTest, ExpiryEndsASessionAtTheExactInstant) {
    const Session s = create("h1", alice_.id, 1h);
    auto found = db_.session_with_user("h1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->session, s);
    EXPECT_EQ((*found)->user.email, "alice@x.test");

    env_.advance(1h - 1us);
    EXPECT_TRUE(live("h1"));
    env_.advance(1us);  // expires_at == now: dead
    EXPECT_FALSE(live("h1"));
    EXPECT_TRUE(db_.sessions_for_user(alice_.id)->empty());
    EXPECT_EQ(*db_.purge_sessions(), 1);
}

TEST_F(SessionsTest, IdleWindowEndsAnUntouchedSessionAndTouchingKeepsItUpToItsExpiry) {
    create("idle", alice_.id, 30 * 24h);
    create("daily", alice_.id, 30 * 24h);
    for (int day = 1; day <= 7; ++day) {
        env_.advance(24h - 1us);
        ASSERT_TRUE(db_.touch_session("daily"));
        env_.advance(1us);
    }
    // Exactly the idle window after creation: last_used_at == cutoff is dead.
    EXPECT_FALSE(live("idle"));
    EXPECT_TRUE(live("daily"));
    for (int day = 8; day < 30; ++day) {
        env_.advance(24h);
        ASSERT_TRUE(db_.touch_session("daily"));
    }
    EXPECT_TRUE(live("daily"));
    env_.advance(24h);  // 30 days: the expiry wins over the fresh touch
    ASSERT_TRUE(db_.touch_session("daily"));
    EXPECT_FALSE(live("daily"));
    EXPECT_EQ(*db_.purge_sessions(), 2);
    EXPECT_EQ(*db_.purge_sessions(), 0);
}

TEST_F(SessionsTest, ListingIsLiveOnlyMostRecentFirstAndDeletionIsScopedToTheOwner) {
    create("old", alice_.id, 24h);
    env_.advance(1s);
    create("new", alice_.id, 24h);
    create("short", alice_.id, 2s);
    create("bobs", bob_.id, 24h);
    env_.advance(2s);
    ASSERT_TRUE(db_.touch_session("old"));
    auto list = db_.sessions_for_user(alice_.id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].token_hash, "old");
    EXPECT_EQ((*list)[1].token_hash, "new");

    EXPECT_FALSE(*db_.delete_user_session(alice_.id, "bobs"));
    EXPECT_TRUE(live("bobs"));
    EXPECT_TRUE(*db_.delete_user_session(bob_.id, "bobs"));
    EXPECT_FALSE(*db_.delete_session("bobs"));
    EXPECT_TRUE(*db_.delete_session("new"));
    EXPECT_EQ(*db_.delete_sessions_for_user(alice_.id), 2);  // "old" and the dead "short"
}

TEST_F(SessionsTest, ADeletedUsersSessionNoLongerResolvesButIsStillListed) {
    make_user("admin@x.test", true);
    create("s", alice_.id, 24h);
    ASSERT_TRUE(conn().exec("UPDATE users SET is_deleted = 1 WHERE id = ?1", alice_.id));
    EXPECT_FALSE(live("s"));
    EXPECT_EQ(db_.sessions_for_user(alice_.id)->size(), 1u);
}

TEST_F(SessionsTest, DuplicateHashOrUnknownUserFailsAndStoresNothing) {
    create("dup", alice_.id, 1h);
    auto again = db_.create_session(NewSession{"dup", bob_.id, db_.now() + 1h, {}, {}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
    EXPECT_FALSE(db_.create_session(NewSession{"nobody", 999, db_.now() + 1h, {}, {}}));
    EXPECT_EQ(value("SELECT count(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace korvane::api::identity
