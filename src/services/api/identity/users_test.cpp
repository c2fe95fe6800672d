#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <thread>

#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;
using Kind = UserChangeOutcome::Kind;

class UsersTest : public testing::StoreTest {};

TEST_F(UsersTest, AddressesAreTrimmedCaseBlindAndStayTakenAfterDeletion) {
    make_user("admin@x.test", true);
    const User u = make_user("  Alice@X.test\t");
    EXPECT_EQ(u.email, "Alice@X.test");
    EXPECT_EQ(db_.user_by_email(" alice@x.TEST ")->value().id, u.id);
    EXPECT_EQ(*db_.user_by_id(u.id), u);

    ASSERT_EQ(db_.delete_user(u.id)->kind, Kind::Changed);
    EXPECT_FALSE(*db_.user_by_email("alice@x.test"));
    auto again = db_.create_user(NewUser{.email = "ALICE@x.test", .password_hash = "h"});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("UNIQUE constraint failed"), std::string::npos);
    EXPECT_EQ(db_.delete_user(u.id)->kind, Kind::NotFound);
}

TEST_F(UsersTest, LastAdministratorGuard) {
    const User a = make_user("a@x.test", true);
    const User b = make_user("b@x.test", true);
    const UserPatch demote{.is_admin = false};
    EXPECT_EQ(db_.update_user(a.id, demote)->kind, Kind::Changed);
    EXPECT_EQ(db_.update_user(b.id, demote)->kind, Kind::LastAdmin);
    EXPECT_EQ(db_.delete_user(b.id)->kind, Kind::LastAdmin);
    // Leaving the flag absent or true never counts.
    EXPECT_EQ(db_.update_user(b.id, UserPatch{.display_name = "B"})->kind, Kind::Changed);
    EXPECT_EQ(db_.update_user(b.id, UserPatch{.is_admin = true})->kind, Kind::Changed);
    EXPECT_EQ(value("SELECT count(*) FROM users WHERE is_admin = 1 AND is_deleted = 0"), 1);
    EXPECT_EQ(db_.update_user(999, demote)->kind, Kind::NotFound);
}

// Two connections (as two processes would have) demote or delete the last two administrators at
// once: exactly one of each pair passes, every round.
TEST_F(UsersTest, LastAdministratorGuardHoldsUnderConcurrentDemotions) {
    auto other = PlatformDb::open(dir_.file("platform.db"));
    ASSERT_TRUE(other);
    for (int round = 0; round < 20; ++round) {
        const User a = make_user(fmt::format("a{}@x.test", round), true);
        const User b = make_user(fmt::format("b{}@x.test", round), true);
        ASSERT_TRUE(conn().exec("UPDATE users SET is_admin = 0 WHERE id NOT IN (?1, ?2)", a.id, b.id));
        std::latch start(2);
        UserChangeOutcome::Kind ra{}, rb{};
        auto run = [&](const PlatformDb& db, std::int64_t id, UserChangeOutcome::Kind& out) {
            start.arrive_and_wait();
            auto r = round % 2 == 0 ? db.update_user(id, UserPatch{.is_admin = false}) : db.delete_user(id);
            ASSERT_TRUE(r) << r.error().chain_text();
            out = r->kind;
        };
        std::thread ta(run, std::cref(db_), a.id, std::ref(ra));
        std::thread tb(run, std::cref(*other), b.id, std::ref(rb));
        ta.join();
        tb.join();
        EXPECT_EQ((ra == Kind::Changed) + (rb == Kind::Changed), 1) << "round " << round;
        EXPECT_EQ((ra == Kind::LastAdmin) + (rb == Kind::LastAdmin), 1) << "round " << round;
        EXPECT_EQ(value("SELECT count(*) FROM users WHERE is_admin = 1 AND is_deleted = 0"), 1);
    }
}

TEST_F(UsersTest, ConcurrentFirstRegistrationsMakeExactlyOneAdministrator) {
    auto other = PlatformDb::open(dir_.file("platform.db"));
    ASSERT_TRUE(other);
    std::latch start(8);
    std::vector<std::thread> threads;
    std::vector<std::optional<RegisteredUser>> results(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const PlatformDb& db = i % 2 == 0 ? db_ : *other;
            auto r = db.create_first_admin_or_user(NewUser{.email = fmt::format("u{}@x.test", i), .password_hash = "h"},
                                                   false);
            ASSERT_TRUE(r) << r.error().chain_text();
            results[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    const auto made = std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(value("SELECT count(*) FROM users"), 1);
    EXPECT_EQ(value("SELECT is_admin FROM users"), 1);

    // Later registrations need an administrator and give the member role.
    auto refused = db_.create_first_admin_or_user(NewUser{.email = "late@x.test", .password_hash = "h"}, false);
    EXPECT_EQ(*refused, std::nullopt);
    auto added = db_.create_first_admin_or_user(NewUser{.email = "late@x.test", .password_hash = "h", .is_admin = true},
                                                true);
    ASSERT_TRUE(added && *added);
    EXPECT_FALSE((*added)->bootstrap);
    EXPECT_FALSE((*added)->user.is_admin);
    EXPECT_EQ(value("SELECT count(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id WHERE r.name = 'member'"), 1);
}

TEST_F(UsersTest, AddressChangeSpendsResetTokensAndRetiresResetMailButLetterCaseDoesNot) {
    make_user("admin@x.test", true);
    const User u = make_user("u@x.test");
    auto c = conn();
    ASSERT_TRUE(c.exec_batch(fmt::format(
        "INSERT INTO password_reset_tokens (user_id, token_hash, created_at, expires_at) VALUES ({0}, 'r', 't', 't');"
        "INSERT INTO mail_outbox (kind, user_id, recipient, payload_secret, status, next_attempt_at, created_at, "
        "updated_at, last_error) VALUES ('password_reset', {0}, 'u@x.test', X'0102', 'queued', 't', 't', 't', NULL),"
        "('password_reset', {0}, 'u@x.test', X'03', 'dead', 't', 't', 't', 'old'),"
        "('password_reset', {0}, 'u@x.test', X'04', 'sent', 't', 't', 't', NULL),"
        "('invitation', {0}, 'u@x.test', X'05', 'queued', 't', 't', 't', NULL);",
        u.id)));

    auto same = db_.update_user(u.id, UserPatch{.email = " U@X.test "});
    ASSERT_EQ(same->kind, Kind::Changed);
    EXPECT_EQ(same->user->email, "U@X.test");
    EXPECT_EQ(value("SELECT count(*) FROM password_reset_tokens WHERE used_at IS NULL"), 1);

    ASSERT_EQ(db_.update_user(u.id, UserPatch{.email = "new@x.test", .display_name = "  "})->kind, Kind::Changed);
    EXPECT_EQ(value("SELECT count(*) FROM password_reset_tokens WHERE used_at IS NULL"), 0);
    EXPECT_EQ(value<std::string>("SELECT group_concat(status || ':' || hex(payload_secret) || ':' || "
                                 "ifnull(last_error, '-'), ',') FROM mail_outbox ORDER BY id"),
              "dead::account email changed; delivery cancelled,dead::account email changed; delivery cancelled,"
              "sent:04:-,queued:05:-");
    EXPECT_EQ(db_.user_by_id(u.id)->value().display_name, std::nullopt);
}

TEST_F(UsersTest, DeletionEndsEveryWayToActAndReturnsTheDeletedAccount) {
    make_user("admin@x.test", true);
    const User u = make_user("u@x.test");
    ASSERT_TRUE(db_.create_session(NewSession{"s", u.id, db_.now() + 1h, {}, {}}));
    ASSERT_TRUE(db_.create_api_token(NewApiToken{u.id, "t", "t", {}, {}}));
    env_.advance(1s);
    auto r = db_.delete_user(u.id);
    ASSERT_EQ(r->kind, Kind::Changed);
    EXPECT_GT(r->user->updated_at, u.updated_at);
    EXPECT_EQ(value("SELECT count(*) FROM sessions"), 0);
    EXPECT_FALSE(*db_.user_for_api_token("t"));
    EXPECT_EQ(value("SELECT count(*) FROM api_tokens WHERE revoked_at IS NULL"), 0);
}

TEST_F(UsersTest, ListingLabelsRecipientsAndDirectoryVisibility) {
    const User admin = make_user("admin@x.test", true);
    const User a = make_user("a@x.test");
    const User b = make_user("b@x.test");
    const User c = make_user("c@x.test");
    ASSERT_TRUE(db_.update_user(a.id, UserPatch{.display_name = "Ann"}));
    // a and b share a visible group; c is only in the hidden default group with everyone.
    auto cn = conn();
    ASSERT_TRUE(cn.exec_batch(fmt::format(
        "INSERT INTO user_groups (name, members_visible, created_at, updated_at) VALUES ('team', 1, 't', 't');"
        "INSERT INTO user_group_members (group_id, user_id, added_at) SELECT id, {0}, 't' FROM user_groups WHERE "
        "name = 'team';"
        "INSERT INTO user_group_members (group_id, user_id, added_at) SELECT id, {1}, 't' FROM user_groups WHERE "
        "name = 'team';"
        "UPDATE users SET preferred_locale = 'EN' WHERE id = {1};"
        "UPDATE users SET preferred_locale = 'en' WHERE id = {0};",
        a.id, b.id)));

    auto list = db_.list_users_with_memberships();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[1].user.id, a.id);
    EXPECT_EQ((*list)[1].group_ids.size(), 2u);
    EXPECT_TRUE((*list)[0].role_ids.empty());

    const std::int64_t ids[] = {a.id, b.id, b.id, 999};
    EXPECT_EQ(*db_.users_by_ids(ids), (std::map<std::int64_t, std::string>{{a.id, "Ann"}, {b.id, "b@x.test"}}));
    EXPECT_TRUE(db_.users_by_ids({})->empty());

    EXPECT_EQ(db_.mail_recipient(a.id)->value().locale, "en");
    EXPECT_EQ(db_.mail_recipient(b.id)->value().locale, "ru");
    EXPECT_FALSE(*db_.mail_recipient(999));

    EXPECT_TRUE(*db_.directory_user_by_email(a.id, false, "b@x.test"));
    EXPECT_FALSE(*db_.directory_user_by_email(a.id, false, "c@x.test"));
    EXPECT_TRUE(*db_.directory_user_by_email(c.id, false, " C@x.test"));
    EXPECT_TRUE(*db_.directory_user_by_email(admin.id, true, "c@x.test"));
}

TEST_F(UsersTest, BuiltInUserIsCreatedOnceAndKeepsItsDisplayName) {
    auto first = db_.ensure_builtin_user("builtin@korvane.local", "Default");
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_FALSE(first->is_admin);
    EXPECT_EQ(first->display_name, "Default");
    EXPECT_TRUE(value<std::string>("SELECT password_hash FROM users").starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

    ASSERT_TRUE(db_.update_user(first->id, UserPatch{.display_name = "Renamed"}));
    auto again = db_.ensure_builtin_user("builtin@korvane.local", "Default");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->display_name, "Default");
    EXPECT_EQ(value("SELECT count(*) FROM users"), 1);
}

}  // namespace
}  // namespace korvane::api::identity
