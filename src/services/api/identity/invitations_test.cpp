#include <gtest/gtest.h>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;
using testing::AdminStoreTest;

class InvitationTest : public AdminStoreTest {
protected:
    void SetUp() override {
        AdminStoreTest::SetUp();
        admin_ = add_user("admin@example.com", true);
        role_ = role_id("data_analyst");
        ASSERT_NE(role_, 0);
    }
    NewInvitation invite(std::string email, std::string token, std::chrono::seconds ttl = 604800s) {
        return NewInvitation{std::move(email), "en", std::move(token), {'p'}, std::string("Invited Name"), role_, admin_,
                             now() + ttl};
    }
    Result<UserInvitation> create(std::string email, std::string token, std::chrono::seconds ttl = 604800s) {
        return db_.create_invitation(invite(std::move(email), std::move(token), ttl));
    }
    std::string mail_of(std::int64_t invitation_id) {
        return text("SELECT group_concat(kind || ':' || status || ':' || COALESCE(last_error, '-'), ' ') FROM "
                    "(SELECT * FROM mail_outbox WHERE invitation_id=?1 ORDER BY id)",
                    invitation_id)
            .value_or("");
    }
    std::int64_t admin_ = 0;
    std::int64_t role_ = 0;
};

TEST_F(InvitationTest, NewInvitationSupersedesThePendingOneOfTheSameAddress) {
    auto first = create("  Bob@Example.COM ", "t1");
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(first->email, "Bob@Example.COM");
    EXPECT_EQ(first->status, "pending");
    EXPECT_EQ(first->role_label, "Data Analyst");
    EXPECT_EQ(first->sent_count, 1);
    EXPECT_EQ(mail_of(first->id), "user_invite:queued:- invite_reminder:queued:-");
    EXPECT_EQ(text("SELECT group_concat(next_attempt_at, ' ') FROM mail_outbox WHERE invitation_id=?1", first->id),
              stored_time(now()) + " " + stored_time(now() + 259200s));

    auto second = create("bob@example.com", "t2");
    ASSERT_TRUE(second) << second.error().chain_text();
    EXPECT_EQ((*db_.invitation_by_id(first->id))->status, "revoked");
    EXPECT_EQ(mail_of(first->id), "user_invite:dead:superseded by a newer invitation "
                                  "invite_reminder:dead:superseded by a newer invitation");
    EXPECT_EQ(value("SELECT COUNT(*) FROM user_invitations WHERE status='pending'"), 1);
}

TEST_F(InvitationTest, AtMostOnePendingInvitationPerAddressIgnoringCase) {
    ASSERT_TRUE(create("carol@example.com", "t1"));
    auto dup = raw_.exec("INSERT INTO user_invitations (email, role_id, token_hash, expires_at, created_at, updated_at) "
                         "VALUES ('CAROL@example.com', ?1, 't2', 'x', 'x', 'x')",
                         role_);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
    exec("UPDATE user_invitations SET status='revoked'");
    EXPECT_TRUE(raw_.exec("INSERT INTO user_invitations (email, role_id, token_hash, expires_at, created_at, "
                          "updated_at) VALUES ('CAROL@example.com', ?1, 't2', 'x', 'x', 'x')",
                          role_));
}

TEST_F(InvitationTest, CreateRefusalsInOrderAndTheSweepRollsBackWithThem) {
    add_user("taken@example.com");
    const std::int64_t gone = add_user("gone@example.com");
    soft_delete(gone);
    auto due = create("due@example.com", "due", 10s);
    ASSERT_TRUE(due);
    advance(10s);
    struct Case {
        std::string email;
        std::int64_t role;
        std::string locale;
        std::string error;
    };
    const Case cases[] = {
        {"  ", 9999, "en", "invitation email is required"},
        {"TAKEN@example.com", 9999, "en", "email already in use"},
        {"new@example.com", 9999, "en", "invitation role does not exist"},
        {"new@example.com", role_, "EN", "invalid invitation locale"},
        {"new@example.com", role_, " en", "invalid invitation locale"},
    };
    for (const auto& c : cases) {
        auto inv = invite(c.email, "tok-" + c.error);
        inv.role_id = c.role;
        inv.locale = c.locale;
        auto r = db_.create_invitation(inv);
        ASSERT_FALSE(r) << c.email;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // The sweep of the refused calls was rolled back with them.
    EXPECT_EQ((*db_.invitation_by_id(due->id))->status, "pending");
    // An address held only by a deleted account may be invited.
    EXPECT_TRUE(create("gone@example.com", "g"));
    EXPECT_EQ((*db_.invitation_by_id(due->id))->status, "expired");
    EXPECT_EQ(mail_of(due->id), "user_invite:dead:invitation expired invite_reminder:dead:invitation expired");
}

TEST_F(InvitationTest, ResendReplacesTheTokenAndOnlyPendingInvitationsChange) {
    auto inv = create("dan@example.com", "old");
    ASSERT_TRUE(inv);
    const std::vector<std::uint8_t> payload{'n'};
    EXPECT_EQ(*db_.resend_invitation(inv->id, "new", now() + 604800s, payload), InvitationUpdateOutcome::Done);
    EXPECT_EQ((*db_.invitation_by_id(inv->id))->sent_count, 2);
    EXPECT_EQ(mail_of(inv->id), "user_invite:dead:superseded by invitation resend "
                                "invite_reminder:dead:superseded by invitation resend "
                                "user_invite:queued:- invite_reminder:queued:-");
    EXPECT_EQ(db_.accept_invitation("old", "pw", std::nullopt)->kind, InvitationAcceptOutcome::InvalidToken);
    EXPECT_TRUE(*db_.invitation_by_token_hash("new"));
    EXPECT_EQ(db_.accept_invitation("new", "pw", std::nullopt)->kind, InvitationAcceptOutcome::Accepted);

    auto expiring = create("eve@example.com", "e", 5s);
    ASSERT_TRUE(expiring);
    advance(5s);
    EXPECT_EQ(*db_.resend_invitation(expiring->id, "e2", now() + 604800s, payload), InvitationUpdateOutcome::NotPending);
    EXPECT_EQ(*db_.revoke_invitation(expiring->id), InvitationUpdateOutcome::NotPending);
    EXPECT_EQ(*db_.revoke_invitation(9999), InvitationUpdateOutcome::NotFound);
    auto live = create("fay@example.com", "f");
    EXPECT_EQ(*db_.revoke_invitation(live->id), InvitationUpdateOutcome::Done);
    EXPECT_EQ(mail_of(live->id), "user_invite:dead:invitation revoked invite_reminder:dead:invitation revoked");
    EXPECT_FALSE(*db_.invitation_by_token_hash("f"));
}

TEST_F(InvitationTest, AcceptanceOutcomes) {
    auto inv = create("gil@example.com", "late", 60s);
    ASSERT_TRUE(inv);
    advance(60s);
    EXPECT_EQ(db_.accept_invitation("late", "pw", std::nullopt)->kind, InvitationAcceptOutcome::Expired);
    EXPECT_EQ((*db_.invitation_by_id(inv->id))->status, "expired");
    EXPECT_EQ(db_.accept_invitation("late", "pw", std::nullopt)->kind, InvitationAcceptOutcome::InvalidToken);

    auto held = create("hal@example.com", "held");
    ASSERT_TRUE(held);
    add_user("HAL@example.com");
    EXPECT_EQ(db_.accept_invitation("held", "pw", std::nullopt)->kind, InvitationAcceptOutcome::EmailInUse);
    EXPECT_EQ((*db_.invitation_by_id(held->id))->status, "pending");

    auto fresh = create("ida@example.com", "fresh");
    ASSERT_TRUE(fresh);
    auto ok = db_.accept_invitation("fresh", "pw-hash", std::string("   "));
    ASSERT_TRUE(ok) << ok.error().chain_text();
    ASSERT_EQ(ok->kind, InvitationAcceptOutcome::Accepted);
    EXPECT_EQ(ok->invitation_id, fresh->id);
    EXPECT_EQ(ok->user->display_name, "Invited Name");
    EXPECT_FALSE(ok->user->is_admin);
    EXPECT_FALSE(ok->user->must_change_password);
    EXPECT_EQ(text("SELECT password_hash || ' ' || preferred_locale FROM users WHERE id=?1", ok->user->id),
              "pw-hash en");
    EXPECT_EQ(value("SELECT granted_by FROM user_roles WHERE user_id=?1 AND role_id=?2", ok->user->id, role_), admin_);
    EXPECT_EQ(mail_of(fresh->id), "user_invite:dead:invitation accepted invite_reminder:dead:invitation accepted");
}

TEST_F(InvitationTest, AcceptanceRevivesASoftDeletedAccountWithOnlyTheInvitedRole) {
    const std::int64_t old = add_user("jo@example.com", true, std::string("Old Name"));
    exec("INSERT INTO user_groups (name, members_visible, created_at, updated_at) VALUES ('Team', 1, 'x', 'x')");
    exec("INSERT INTO user_group_members (group_id, user_id, added_at) SELECT id, ?1, 'x' FROM user_groups WHERE "
         "name='Team'",
         old);
    exec("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", old, role_id("auditor"));
    soft_delete(old);
    auto inv = create("JO@example.com", "jo");
    ASSERT_TRUE(inv);
    auto ok = db_.accept_invitation("jo", "pw", std::string(" New Name "));
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->kind, InvitationAcceptOutcome::Accepted);
    EXPECT_EQ(ok->user->id, old);
    EXPECT_EQ(ok->user->email, "jo@example.com");
    EXPECT_EQ(ok->user->display_name, "New Name");
    EXPECT_FALSE(ok->user->is_admin);
    EXPECT_EQ(text("SELECT group_concat(role_id) FROM user_roles WHERE user_id=?1", old), std::to_string(role_));
    EXPECT_EQ(text("SELECT group_concat(g.name) FROM user_group_members m JOIN user_groups g ON g.id=m.group_id "
                   "WHERE m.user_id=?1",
                   old),
              "Default");
}

TEST_F(InvitationTest, TemporaryPasswordAccountSupersedesPendingInvitations) {
    const std::int64_t gone = add_user("kim@example.com");
    soft_delete(gone);
    auto taken = db_.create_user_with_temporary_password(NewTemporaryUser{"KIM@example.com", "h", "en", {}}, role_,
                                                         admin_);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->kind, TemporaryUserOutcome::EmailInUse);
    auto no_role = db_.create_user_with_temporary_password(NewTemporaryUser{"lee@example.com", "h", "en", {}}, 9999,
                                                           admin_);
    EXPECT_EQ(no_role->kind, TemporaryUserOutcome::RoleUnavailable);

    auto inv = create("lee@example.com", "lee");
    ASSERT_TRUE(inv);
    auto made = db_.create_user_with_temporary_password(NewTemporaryUser{" LEE@example.com ", "h", "ru", {}}, role_,
                                                        admin_);
    ASSERT_TRUE(made) << made.error().chain_text();
    ASSERT_EQ(made->kind, TemporaryUserOutcome::Created);
    EXPECT_EQ(made->user->email, "LEE@example.com");
    EXPECT_TRUE(made->user->must_change_password);
    EXPECT_EQ((*db_.invitation_by_id(inv->id))->status, "revoked");
    EXPECT_EQ(mail_of(inv->id), "user_invite:dead:temporary-password account created "
                                "invite_reminder:dead:temporary-password account created");
}

TEST_F(InvitationTest, JsonFormLeavesOutAbsentNameButWritesNullInviter) {
    auto inv = db_.create_invitation(NewInvitation{"m@example.com", "ru", "m", {'p'}, std::nullopt, role_, admin_,
                                                   now() + 604800s});
    ASSERT_TRUE(inv);
    exec("UPDATE user_invitations SET invited_by=NULL");
    auto read = db_.invitation_by_id(inv->id);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(platform::records::write_json_record(**read),
              R"({"id":1,"email":"m@example.com","role_id":)" + std::to_string(role_) +
                  R"(,"role_label":"Data Analyst","locale":"ru","status":"pending","invited_by":null,)"
                  R"("expires_at":"2030-01-08T00:00:00Z","sent_count":1,"last_sent_at":"2030-01-01T00:00:00Z",)"
                  R"("created_at":"2030-01-01T00:00:00Z","updated_at":"2030-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace korvane::api::identity
