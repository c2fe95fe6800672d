#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;
using testing::AdminStoreTest;

class OutboxTest : public AdminStoreTest {
protected:
    // A queued "dataset_shared" row for a fresh user; returns its id.
    std::int64_t queue(const std::string& email, std::string payload = "sealed") {
        const std::int64_t uid = add_user(email);
        std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
        auto id = db_.enqueue_notification("dataset_shared", MailRecipient{uid, email, std::nullopt, "en"}, bytes);
        EXPECT_TRUE(id && *id);
        return id && *id ? **id : 0;
    }
    std::string status(std::int64_t id) { return text("SELECT status FROM mail_outbox WHERE id=?1", id).value_or(""); }
    std::string last_error(std::int64_t id) {
        return text("SELECT last_error FROM mail_outbox WHERE id=?1", id).value_or("<null>");
    }
    std::int64_t payload_len(std::int64_t id) {
        return value("SELECT length(payload_secret) FROM mail_outbox WHERE id=?1", id);
    }
};

TEST_F(OutboxTest, ConcurrentClaimsLeaseEveryRowExactlyOnce) {
    constexpr int kRows = 40;
    for (int i = 0; i < kRows; ++i) queue("u" + std::to_string(i) + "@example.com");
    std::mutex mu;
    std::map<std::int64_t, int> claimed;
    std::atomic<int> errors{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
        workers.emplace_back([&, w] {
            for (int n = 0;; ++n) {
                auto m = db_.claim_outbox_message("lease-" + std::to_string(w) + "-" + std::to_string(n), 360s, 5);
                if (!m) {
                    ++errors;
                    return;
                }
                if (!*m) return;
                std::lock_guard lock(mu);
                ++claimed[(*m)->id];
            }
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(errors.load(), 0);
    ASSERT_EQ(claimed.size(), static_cast<std::size_t>(kRows));
    for (const auto& [id, times] : claimed) EXPECT_EQ(times, 1) << "row " << id;
    EXPECT_EQ(value("SELECT COUNT(*) FROM mail_outbox WHERE status='sending' AND attempts=1"), kRows);
}

TEST_F(OutboxTest, ExpiredLeaseIsReclaimedAndTheStaleWorkerIsFencedOff) {
    const std::int64_t id = queue("a@example.com");
    auto first = db_.claim_outbox_message("lease-1", 360s, 5);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->attempts, 1);
    EXPECT_EQ(testing::as_text((*first)->payload_secret), "sealed");
    // Before the lease ends nothing is due.
    advance(359s);
    auto none = db_.claim_outbox_message("lease-2", 360s, 5);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    advance(1s);
    auto again = db_.claim_outbox_message("lease-3", 360s, 5);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, id);
    EXPECT_EQ((*again)->attempts, 2);
    EXPECT_EQ(last_error(id), "delivery lease expired; reclaimed");
    // The first worker's late reports change nothing; the current lease holder's do.
    EXPECT_FALSE(*db_.mark_outbox_sent(id, "lease-1"));
    EXPECT_FALSE(*db_.mark_outbox_failed(id, "lease-1", "boom", now() + 30s, 5));
    EXPECT_EQ(status(id), "sending");
    EXPECT_TRUE(*db_.mark_outbox_sent(id, "lease-3"));
    EXPECT_EQ(status(id), "sent");
    EXPECT_EQ(payload_len(id), 0);
    EXPECT_EQ(last_error(id), "<null>");
    EXPECT_FALSE(*db_.mark_outbox_sent(id, "lease-3"));
}

TEST_F(OutboxTest, MessageThatWouldExpireWithinTheLeaseDiesInsteadOfBeingClaimed) {
    const std::int64_t id = queue("a@example.com");
    exec("UPDATE mail_outbox SET message_expires_at=?1 WHERE id=?2", stored_time(now() + 360s), id);
    auto m = db_.claim_outbox_message("lease", 360s, 5);
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
    EXPECT_EQ(status(id), "dead");
    EXPECT_EQ(last_error(id), "message expired before delivery");
    EXPECT_EQ(payload_len(id), 0);
}

TEST_F(OutboxTest, FailuresRetryUntilMaxAttemptsThenAnAdministratorCanRequeue) {
    const std::int64_t id = queue("a@example.com");
    // max_attempts 0 counts as 1: the first failure is final, and the payload is kept for a retry.
    auto m = db_.claim_outbox_message("l1", 360s, 0);
    ASSERT_TRUE(m && *m);
    EXPECT_TRUE(*db_.mark_outbox_failed(id, "l1", "smtp said no", now() + 30s, 0));
    EXPECT_EQ(status(id), "dead");
    EXPECT_EQ(last_error(id), "smtp said no");
    EXPECT_EQ(payload_len(id), 6);
    EXPECT_EQ(*db_.retry_outbox_message(id, 360s), OutboxRetryOutcome::Requeued);
    auto item = db_.outbox_item(id);
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->status, "queued");
    EXPECT_EQ((*item)->attempts, 0);
    EXPECT_FALSE((*item)->last_error);

    // With max 2: the first failure schedules a retry at the given time, the second kills.
    ASSERT_TRUE(db_.claim_outbox_message("l2", 360s, 2)->has_value());
    EXPECT_TRUE(*db_.mark_outbox_failed(id, "l2", "try later", now() + 30s, 2));
    EXPECT_EQ(status(id), "retry");
    EXPECT_FALSE(db_.claim_outbox_message("l3", 360s, 2)->has_value());  // not due yet
    advance(30s);
    ASSERT_TRUE(db_.claim_outbox_message("l3", 360s, 2)->has_value());
    EXPECT_TRUE(*db_.mark_outbox_failed(id, "l3", "again", now() + 120s, 2));
    EXPECT_EQ(status(id), "dead");
}

TEST_F(OutboxTest, StoredErrorIsCutToTwoThousandCharactersNeverInsideOne) {
    const std::int64_t id = queue("a@example.com");
    ASSERT_TRUE(db_.claim_outbox_message("l", 360s, 5)->has_value());
    std::string error;
    for (int i = 0; i < 3000; ++i) error += "\xc3\xa9";  // é, two bytes each
    EXPECT_TRUE(*db_.mark_outbox_failed(id, "l", error, now(), 5));
    EXPECT_EQ(last_error(id), error.substr(0, 4000));
}

TEST_F(OutboxTest, AdministratorRetryRefusals) {
    const std::int64_t sent = queue("s@example.com");
    ASSERT_TRUE(db_.claim_outbox_message("l", 360s, 5)->has_value());
    ASSERT_TRUE(*db_.mark_outbox_sent(sent, "l"));
    const std::int64_t scrubbed = queue("d@example.com");
    exec("UPDATE mail_outbox SET status='dead', payload_secret=X'' WHERE id=?1", scrubbed);
    const std::int64_t soon = queue("e@example.com");
    exec("UPDATE mail_outbox SET status='dead', message_expires_at=?1 WHERE id=?2", stored_time(now() + 300s), soon);

    EXPECT_EQ(*db_.retry_outbox_message(999, 360s), OutboxRetryOutcome::NotFound);
    EXPECT_EQ(*db_.retry_outbox_message(sent, 360s), OutboxRetryOutcome::NotDead);
    EXPECT_EQ(*db_.retry_outbox_message(scrubbed, 360s), OutboxRetryOutcome::Undeliverable);
    EXPECT_EQ(*db_.retry_outbox_message(soon, 360s), OutboxRetryOutcome::ExpiresTooSoon);
    EXPECT_EQ(last_error(soon), "password-reset link cannot outlive a delivery attempt; retry refused");
    EXPECT_EQ(payload_len(soon), 0);
    // Not undone: the payload is gone.
    EXPECT_EQ(*db_.retry_outbox_message(soon, 360s), OutboxRetryOutcome::Undeliverable);
}

TEST_F(OutboxTest, ListingFiltersByExactStatusAndClampsPaging) {
    for (int i = 0; i < 3; ++i) queue("u" + std::to_string(i) + "@example.com");
    auto bad = db_.list_outbox_items(std::string("Sent"), 10, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid mail outbox status");
    struct Case {
        std::optional<std::string> status;
        std::int64_t limit, offset;
        std::vector<std::int64_t> ids;
    };
    const Case cases[] = {
        {std::nullopt, 10, 0, {3, 2, 1}}, {std::nullopt, 0, 0, {3}},     {std::nullopt, 2, -3, {3, 2}},
        {std::nullopt, 1000, 1, {2, 1}},  {std::string("queued"), 10, 2, {1}}, {std::string("dead"), 10, 0, {}},
    };
    for (const auto& c : cases) {
        auto items = db_.list_outbox_items(c.status, c.limit, c.offset);
        ASSERT_TRUE(items);
        std::vector<std::int64_t> ids;
        for (const auto& it : *items) ids.push_back(it.id);
        EXPECT_EQ(ids, c.ids) << c.status.value_or("any") << " " << c.limit << " " << c.offset;
    }
    auto one = db_.outbox_item(1);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(platform::records::write_json_record(**one),
              R"({"id":1,"kind":"dataset_shared","recipient":"u0@example.com","status":"queued","attempts":0,)"
              R"("next_attempt_at":"2030-01-01T00:00:00Z","created_at":"2030-01-01T00:00:00Z",)"
              R"("updated_at":"2030-01-01T00:00:00Z","reset_expires_at":"2030-01-08T00:00:00Z"})");
}

TEST_F(OutboxTest, PurgeRemovesOnlyOldTerminalRows) {
    const std::int64_t sent = queue("s@example.com");
    const std::int64_t dead = queue("d@example.com");
    const std::int64_t queued = queue("q@example.com");
    exec("UPDATE mail_outbox SET status='sent' WHERE id=?1", sent);
    exec("UPDATE mail_outbox SET status='dead' WHERE id=?1", dead);
    advance(std::chrono::hours(23));
    EXPECT_EQ(*db_.purge_outbox(0), 0u);  // days 0 counts as 1
    advance(std::chrono::hours(2));
    EXPECT_EQ(*db_.purge_outbox(1'000'000), 0u);
    EXPECT_EQ(*db_.purge_outbox(0), 2u);
    EXPECT_EQ(value("SELECT COUNT(*) FROM mail_outbox"), 1);
    EXPECT_EQ(status(queued), "queued");
}

TEST_F(OutboxTest, NotificationGoesOnlyToTheAccountsCurrentAddress) {
    const std::int64_t uid = add_user("Ann@Example.com");
    const std::vector<std::uint8_t> p{1, 2, 3};
    auto wrong_kind = db_.enqueue_notification("password_reset", MailRecipient{uid, "ann@example.com", {}, "en"}, p);
    ASSERT_FALSE(wrong_kind);
    EXPECT_EQ(wrong_kind.error().message(), "unsupported notification kind");

    auto ok = db_.enqueue_notification("dataset_shared", MailRecipient{uid, "ann@EXAMPLE.com", {}, "en"}, p);
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(text("SELECT recipient FROM mail_outbox WHERE id=?1", **ok), "ann@EXAMPLE.com");
    EXPECT_EQ(text("SELECT message_expires_at FROM mail_outbox WHERE id=?1", **ok), stored_time(now() + 604800s));

    const std::int64_t accented = add_user("\xc3\xa9va@example.com");  // éva
    auto other_case = db_.enqueue_notification("dataset_shared",
                                               MailRecipient{accented, "\xc3\x89va@example.com", {}, "en"}, p);  // Éva
    ASSERT_TRUE(other_case);
    EXPECT_FALSE(*other_case);
    soft_delete(uid);
    auto gone = db_.enqueue_notification("dataset_shared", MailRecipient{uid, "ann@example.com", {}, "en"}, p);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(value("SELECT COUNT(*) FROM mail_outbox"), 1);
}

TEST_F(OutboxTest, ClaimRetiresNotificationsOfDeletedOrReaddressedUsers) {
    const std::int64_t a = queue("a@example.com");
    const std::int64_t b = queue("b@example.com");
    soft_delete(value("SELECT user_id FROM mail_outbox WHERE id=?1", a));
    exec("UPDATE users SET email='new@example.com' WHERE id=(SELECT user_id FROM mail_outbox WHERE id=?1)", b);
    auto m = db_.claim_outbox_message("l", 360s, 5);
    ASSERT_TRUE(m);
    EXPECT_FALSE(*m);
    for (std::int64_t id : {a, b}) {
        EXPECT_EQ(status(id), "dead");
        EXPECT_EQ(last_error(id), "notification recipient unavailable; delivery cancelled");
        EXPECT_EQ(payload_len(id), 0);
    }
}

TEST_F(OutboxTest, ClaimCancelsResetAndInvitationMailThatCanNoLongerBeUsed) {
    const std::int64_t uid = add_user("a@example.com");
    auto reset = [&](const char* hash, std::chrono::seconds ttl) {
        auto r = db_.create_password_reset(uid, hash, now() + ttl, "a@example.com", "{}", testing::fake_seal());
        EXPECT_TRUE(r && r->kind == PasswordResetRequestOutcome::Queued);
        return r ? r->outbox_id : 0;
    };
    const std::int64_t spent = reset("spent", 3600s);
    const std::int64_t short_lived = reset("short", 300s);  // ends inside a 360 s lease
    exec("UPDATE password_reset_tokens SET used_at='x' WHERE token_hash='spent'");
    auto inv = db_.create_invitation(NewInvitation{"inv@example.com", "en", "i", {'p'}, std::nullopt,
                                                   role_id("auditor"), uid, now() + 604800s});
    ASSERT_TRUE(inv);
    exec("UPDATE user_invitations SET email='moved@example.com'");
    const std::int64_t good = reset("good", 3600s);

    auto m = db_.claim_outbox_message("l", 360s, 5);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, good);
    EXPECT_EQ((*m)->kind, "password_reset");
    EXPECT_EQ((*m)->user_id, uid);
    for (std::int64_t id : {spent, short_lived}) {
        EXPECT_EQ(last_error(id), "password-reset token unavailable; delivery cancelled");
        EXPECT_EQ(payload_len(id), 0);
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM mail_outbox WHERE invitation_id IS NOT NULL AND status='dead' AND "
                    "last_error='invitation unavailable; delivery cancelled'"),
              2);
}

TEST_F(OutboxTest, RetryOfResetMailChecksItsToken) {
    const std::int64_t uid = add_user("a@example.com");
    auto queue_reset = [&](const char* hash, std::chrono::seconds ttl) {
        auto r = db_.create_password_reset(uid, hash, now() + ttl, "a@example.com", "{}", testing::fake_seal());
        EXPECT_TRUE(r);
        // Died after its attempts, payload kept; the message itself outlives any lease.
        exec("UPDATE mail_outbox SET status='dead', message_expires_at=NULL WHERE id=?1", r->outbox_id);
        return r->outbox_id;
    };
    const std::int64_t ok = queue_reset("ok", 3600s);
    const std::int64_t soon = queue_reset("soon", 300s);
    const std::int64_t used = queue_reset("used", 3600s);
    exec("UPDATE password_reset_tokens SET used_at='x' WHERE token_hash='used'");
    EXPECT_EQ(*db_.retry_outbox_message(soon, 360s), OutboxRetryOutcome::ExpiresTooSoon);
    EXPECT_EQ(last_error(soon), "password-reset token cannot outlive a delivery attempt; retry refused");
    EXPECT_EQ(*db_.retry_outbox_message(used, 360s), OutboxRetryOutcome::Undeliverable);
    EXPECT_EQ(status(used), "dead");
    EXPECT_EQ(*db_.retry_outbox_message(ok, 360s), OutboxRetryOutcome::Requeued);
    EXPECT_EQ(status(ok), "queued");
}

}  // namespace
}  // namespace korvane::api::identity
