#include <gtest/gtest.h>

#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;
namespace rec = platform::records;

class ApiTokensTest : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        alice_ = make_user("alice@x.test");
        bob_ = make_user("bob@x.test");
    }
    ApiToken create(std::int64_t user, const std::string& hash, std::optional<Instant> expires = {},
                    std::vector<std::string> scopes = {"datasets.view"}) {
        auto t = db_.create_api_token(NewApiToken{user, "cli " + hash, hash, std::move(scopes), expires});
        EXPECT_TRUE(t) << t.error().chain_text();
        return t.value_or(ApiToken{});
    }
    User alice_, bob_;
};

TEST_F(ApiTokensTest, CreateListLookupAndRevoke) {
    const ApiToken first = create(alice_.id, "hash-1");
    env_.advance(1s);
    const ApiToken second = create(alice_.id, "hash-2", db_.now() + 24h, {});
    create(bob_.id, "hash-3");

    auto list = db_.list_api_tokens(alice_.id);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<ApiToken>{second, first}));  // newest first, as created

    auto owner = db_.user_for_api_token("hash-1");
    ASSERT_TRUE(owner && *owner);
    EXPECT_EQ((*owner)->user.id, alice_.id);
    EXPECT_EQ((*owner)->scopes, std::vector<std::string>{"datasets.view"});
    env_.advance(5s);
    ASSERT_TRUE(*db_.user_for_api_token("hash-1"));
    EXPECT_EQ(db_.list_api_tokens(alice_.id)->back().last_used_at, Timestamp(db_.now()));

    EXPECT_FALSE(*db_.revoke_api_token(bob_.id, first.id));  // not bob's
    EXPECT_TRUE(*db_.revoke_api_token(alice_.id, first.id));
    EXPECT_FALSE(*db_.revoke_api_token(alice_.id, first.id));
    EXPECT_FALSE(*db_.user_for_api_token("hash-1"));  // refused right after revocation
    EXPECT_EQ(db_.list_api_tokens(alice_.id)->size(), 1u);
    EXPECT_FALSE(*db_.user_for_api_token("no-such-hash"));
}

TEST_F(ApiTokensTest, ExpiryAtTheCurrentInstantIsDeadButStillRevocable) {
    const ApiToken t = create(alice_.id, "h", db_.now() + 1h);
    env_.advance(1h - 1us);
    EXPECT_TRUE(*db_.user_for_api_token("h"));
    env_.advance(1us);
    EXPECT_FALSE(*db_.user_for_api_token("h"));
    EXPECT_TRUE(db_.list_api_tokens(alice_.id)->empty());
    EXPECT_TRUE(*db_.revoke_api_token(alice_.id, t.id));
}

TEST_F(ApiTokensTest, ADeletedOwnersUnrevokedTokenDoesNotResolve) {
    create(alice_.id, "h");
    ASSERT_TRUE(conn().exec("UPDATE users SET is_deleted = 1 WHERE id = ?1", alice_.id));
    EXPECT_FALSE(*db_.user_for_api_token("h"));
}

TEST_F(ApiTokensTest, StoredScopesThatAreNotAListOfTextReadAsNone) {
    const ApiToken t = create(alice_.id, "h");
    for (const char* text : {"[]", "", "{\"a\":1}", "[1,2]", "not json"}) {
        ASSERT_TRUE(conn().exec("UPDATE api_tokens SET scopes = ?1 WHERE id = ?2", text, t.id));
        auto owner = db_.user_for_api_token("h");
        ASSERT_TRUE(owner && *owner) << text;
        EXPECT_TRUE((*owner)->scopes.empty()) << text;
        EXPECT_TRUE(db_.list_api_tokens(alice_.id)->front().scopes.empty()) << text;
    }
}

TEST_F(ApiTokensTest, DuplicateHashOrUnknownOwnerIsAStoreError) {
    create(alice_.id, "h");
    EXPECT_FALSE(db_.create_api_token(NewApiToken{bob_.id, "x", "h", {}, {}}));
    EXPECT_FALSE(db_.create_api_token(NewApiToken{999, "x", "other", {}, {}}));
    EXPECT_EQ(value("SELECT count(*) FROM api_tokens"), 1);
}

TEST_F(ApiTokensTest, JsonLeavesAbsentTimesOutAndWritesUtcWithTheShortestExactFraction) {
    const ApiToken fresh = create(alice_.id, "h");  // the clock is at a whole second
    EXPECT_EQ(rec::write_json_record(fresh),
              R"({"id":1,"name":"cli h","scopes":["datasets.view"],"created_at":"2025-03-01T09:00:00Z"})");
    ApiToken t = fresh;
    t.last_used_at = Timestamp(fresh.created_at.value + 120ms);
    t.expires_at = Timestamp(fresh.created_at.value + 1500us);
    EXPECT_EQ(rec::write_json_record(t),
              R"({"id":1,"name":"cli h","scopes":["datasets.view"],"created_at":"2025-03-01T09:00:00Z",)"
              R"("last_used_at":"2025-03-01T09:00:00.120Z","expires_at":"2025-03-01T09:00:00.001500Z"})");
}

TEST(ApiTokenExpiry, LifetimeIsBoundedAndNonPositiveMeansNever) {
    const Instant now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    EXPECT_EQ(*api_token_expiry(std::nullopt, now), std::nullopt);
    EXPECT_EQ(*api_token_expiry(0, now), std::nullopt);
    EXPECT_EQ(*api_token_expiry(-5, now), std::nullopt);
    EXPECT_EQ(*api_token_expiry(30, now), now + std::chrono::seconds(2'592'000));
    EXPECT_TRUE(api_token_expiry(MAX_TOKEN_LIFETIME_DAYS, now));
    for (std::int64_t days : {MAX_TOKEN_LIFETIME_DAYS + 1, std::numeric_limits<std::int64_t>::max()}) {
        auto r = api_token_expiry(days, now);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
}

}  // namespace
}  // namespace korvane::api::identity
