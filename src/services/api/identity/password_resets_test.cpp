#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;
using testing::AdminStoreTest;

class PasswordResetTest : public AdminStoreTest {
protected:
    Result<PasswordResetRequestOutcome> request(std::int64_t uid, const std::string& hash, std::string_view recipient,
                                                std::chrono::seconds ttl = 3600s) {
        return db_.create_password_reset(uid, hash, now() + ttl, recipient, R"({"raw_token":"t"})",
                                         testing::fake_seal());
    }
};

TEST_F(PasswordResetTest, RequestQueuesOneSealedMailBoundToItsKindAndUser) {
    const std::int64_t uid = add_user("Ann@Example.com");
    const std::int64_t gone = add_user("gone@example.com");
    soft_delete(gone);
    struct Case {
        std::int64_t user;
        std::string recipient;
        bool queued;
    };
    const Case cases[] = {
        {gone, "gone@example.com", false},
        {uid, "other@example.com", false},
        {uid, "ann@example.co", false},
        {uid, "  ann@EXAMPLE.com\t", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto r = request(c.user, "h" + std::to_string(n++), c.recipient);
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_EQ(r->kind == PasswordResetRequestOutcome::Queued, c.queued) << c.recipient;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM password_reset_tokens"), 1);
    ASSERT_EQ(value("SELECT COUNT(*) FROM mail_outbox"), 1);
    EXPECT_EQ(text("SELECT recipient FROM mail_outbox"), "  ann@EXAMPLE.com\t");
    EXPECT_EQ(text("SELECT kind || ' ' || status || ' ' || user_id || ' ' || message_expires_at FROM mail_outbox"),
              "password_reset queued " + std::to_string(uid) + " " + stored_time(now() + 3600s));
    EXPECT_EQ(text("SELECT CAST(payload_secret AS TEXT) FROM mail_outbox"),
              outbox_payload_associated_data("password_reset", uid) + R"(|{"raw_token":"t"})");
}

TEST_F(PasswordResetTest, OnlyALiveTokenChecksValid) {
    const std::int64_t uid = add_user("a@example.com");
    const std::int64_t other = add_user("b@example.com");
    ASSERT_TRUE(request(uid, "live", "a@example.com"));
    ASSERT_TRUE(request(uid, "expired", "a@example.com", 10s));
    ASSERT_TRUE(request(uid, "spent", "a@example.com"));
    ASSERT_TRUE(request(uid, "garbled", "a@example.com"));
    ASSERT_TRUE(request(other, "deleted", "b@example.com"));
    exec("UPDATE password_reset_tokens SET used_at=?1 WHERE token_hash='spent'", stored_time(now()));
    exec("UPDATE password_reset_tokens SET expires_at='soon' WHERE token_hash='garbled'");
    soft_delete(other);
    advance(10s);
    for (auto [hash, valid] : {std::pair{"live", true}, {"expired", false}, {"spent", false}, {"garbled", false},
                               {"deleted", false}, {"unknown", false}}) {
        auto r = db_.password_reset_token_is_valid(hash);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, valid) << hash;
    }
}

TEST_F(PasswordResetTest, ConsumingOneTokenEndsAllAccessAndSpendsEveryOtherToken) {
    const std::int64_t uid = add_user("a@example.com");
    exec("UPDATE users SET must_change_password=1 WHERE id=?1", uid);
    exec("INSERT INTO sessions (token_hash, user_id, created_at, expires_at, last_used_at) VALUES ('s', ?1, ?2, ?2, ?2)",
         uid, stored_time(now()));
    exec("INSERT INTO api_tokens (user_id, name, token_hash, created_at) VALUES (?1, 'pat', 'p', ?2)", uid,
         stored_time(now()));
    auto first = request(uid, "first", "a@example.com");
    auto second = request(uid, "second", "a@example.com");
    ASSERT_TRUE(first && second);
    exec("UPDATE mail_outbox SET status='sent' WHERE id=?1", first->outbox_id);

    auto r = db_.consume_password_reset("second", "new-hash");
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->kind, PasswordResetConsumeOutcome::Consumed);
    EXPECT_EQ(r->user_id, uid);
    EXPECT_EQ(text("SELECT password_hash FROM users WHERE id=?1", uid), "new-hash");
    EXPECT_EQ(value("SELECT must_change_password FROM users WHERE id=?1", uid), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM api_tokens WHERE revoked_at IS NULL"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM password_reset_tokens WHERE used_at IS NULL"), 0);
    EXPECT_EQ(text("SELECT status FROM mail_outbox WHERE id=?1", first->outbox_id), "sent");
    EXPECT_EQ(text("SELECT status || ': ' || last_error FROM mail_outbox WHERE id=?1", second->outbox_id),
              "dead: password was reset; delivery cancelled");
    // Spent: neither token works again.
    for (const char* hash : {"first", "second"}) {
        EXPECT_EQ(db_.consume_password_reset(hash, "x")->kind, PasswordResetConsumeOutcome::Rejected) << hash;
    }
}

TEST_F(PasswordResetTest, ExpiredOrOrphanedTokensAreRejectedAndChangeNothing) {
    const std::int64_t uid = add_user("a@example.com");
    const std::int64_t gone = add_user("b@example.com");
    ASSERT_TRUE(request(uid, "short", "a@example.com", 60s));
    ASSERT_TRUE(request(gone, "orphan", "b@example.com"));
    soft_delete(gone);
    advance(60s);
    for (const char* hash : {"short", "orphan", "unknown"}) {
        auto r = db_.consume_password_reset(hash, "new-hash");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, PasswordResetConsumeOutcome::Rejected) << hash;
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM users WHERE password_hash='new-hash'"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM password_reset_tokens WHERE used_at IS NULL"), 2);
}

TEST_F(PasswordResetTest, ConcurrentRedemptionsOfOneTokenSucceedOnce) {
    const std::int64_t uid = add_user("a@example.com");
    ASSERT_TRUE(request(uid, "tok", "a@example.com"));
    std::atomic<int> consumed{0}, rejected{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = db_.consume_password_reset("tok", "hash-" + std::to_string(i));
            if (!r) ++errors;
            else if (r->kind == PasswordResetConsumeOutcome::Consumed) ++consumed;
            else ++rejected;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(consumed.load(), 1);
    EXPECT_EQ(rejected.load(), 7);
}

TEST_F(PasswordResetTest, PurgeDeletesSpentAndExpiredTokensAndCancelsTheirMail) {
    const std::int64_t uid = add_user("a@example.com");
    EXPECT_EQ(*db_.purge_password_reset_tokens(), 0u);
    auto expired = request(uid, "expired", "a@example.com", 60s);
    auto sent = request(uid, "sent", "a@example.com", 60s);
    auto live = request(uid, "live", "a@example.com", 7200s);
    ASSERT_TRUE(expired && sent && live);
    exec("UPDATE mail_outbox SET status='sent', last_error='kept' WHERE id=?1", sent->outbox_id);
    advance(61s);
    EXPECT_EQ(*db_.purge_password_reset_tokens(), 2u);
    EXPECT_EQ(text("SELECT token_hash FROM password_reset_tokens"), "live");
    EXPECT_EQ(text("SELECT status || ': ' || last_error || ' ' || length(payload_secret) FROM mail_outbox WHERE id=?1",
                   expired->outbox_id),
              "dead: password-reset token expired or used; delivery cancelled 0");
    EXPECT_EQ(text("SELECT status || ': ' || last_error || ' ' || length(payload_secret) FROM mail_outbox WHERE id=?1",
                   sent->outbox_id),
              "sent: kept 0");
    EXPECT_EQ(text("SELECT status FROM mail_outbox WHERE id=?1", live->outbox_id), "queued");
}

}  // namespace
}  // namespace korvane::api::identity
