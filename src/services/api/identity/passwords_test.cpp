#include "services/api/identity/passwords.hpp"

#include <gtest/gtest.h>

#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity {
namespace {

using namespace std::chrono_literals;

TEST(Passwords, HashIsArgon2idPhcAndVerifiesOnlyItsPassword) {
    auto h = hash_password("correct horse");
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->size(), 97u);
    EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_NE(*h, *hash_password("correct horse"));  // fresh salt
    EXPECT_TRUE(*verify_password("correct horse", *h));
    EXPECT_FALSE(*verify_password("correct horse ", *h));
    EXPECT_TRUE(verify_password("anything", DUMMY_PASSWORD_HASH));
}

TEST(Passwords, StoredHashesVerifyWithTheirOwnVariantAndParameters) {
    // Made with libargon2 directly: argon2i m=64 t=1 p=2, and argon2d version 16 with a 16-byte digest.
    for (const char* stored : {"$argon2i$v=19$m=64,t=1,p=2$c29tZXNhbHQ$jiBlDIc/MLq+G25Blf4Tfod1DAdJAUla8FHN5VP1eM4",
                               "$argon2d$v=16$m=256,t=3,p=1$c29tZXNhbHQ$CR3EWP9jRYFcxk8zAXTaug"}) {
        auto r = verify_password("password", stored);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(*r) << stored;
        EXPECT_FALSE(*verify_password("Password", stored)) << stored;
    }
}

TEST(Passwords, UnusableStoredHashesAreErrorsOfTheirOwnKind) {
    struct Case {
        const char* stored;
        ErrorKind kind;
        const char* prefix;
    };
    const Case cases[] = {
        {"", ErrorKind::Corruption, "parse stored password hash: "},
        {"!locked-marker!", ErrorKind::Corruption, "parse stored password hash: "},
        {"$argon2id$v=19$m=19456,t=2,p=1$!!!$!!!", ErrorKind::Corruption, "parse stored password hash: "},
        {"$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA", ErrorKind::Corruption, "argon2 verify: "},
        {"$argon2id$v=19$m=1,t=2,p=1$c29tZXNhbHQ$kKuFsfhWFuqmBWc9OoMNHr2tOIoF5WUaf8tk3ZOpNHU", ErrorKind::Corruption,
         "argon2 verify: "},
    };
    for (const auto& c : cases) {
        auto r = verify_password("password", c.stored);
        ASSERT_FALSE(r) << c.stored;
        EXPECT_EQ(r.error().kind(), c.kind) << c.stored;
        EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.stored << ": " << r.error().message();
    }
}

class SignInTest : public testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        hash_ = *hash_password("s3cret-pass");
        auto u = db_.create_user(NewUser{.email = "Sam@X.test", .password_hash = hash_});
        ASSERT_TRUE(u);
        sam_ = *u;
    }
    std::string hash_;
    User sam_;
};

TEST_F(SignInTest, OnlyTheRightPasswordOfAnActiveAccountSignsIn) {
    auto ok = verify_login(db_, " sam@x.TEST ", "s3cret-pass");
    ASSERT_TRUE(ok && *ok) << (ok ? "none" : ok.error().message());
    EXPECT_EQ((*ok)->id, sam_.id);
    for (auto [email, password] : std::vector<std::pair<std::optional<std::string_view>, std::string_view>>{
             {"sam@x.test", "wrong"}, {"nobody@x.test", "s3cret-pass"}, {std::nullopt, "s3cret-pass"}}) {
        auto r = verify_login(db_, email, password);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r);
    }
    EXPECT_TRUE(*verify_user_password(db_, "sam@x.test", "s3cret-pass"));
    ASSERT_TRUE(conn().exec("UPDATE users SET is_deleted = 1"));
    EXPECT_FALSE(*verify_login(db_, "sam@x.test", "s3cret-pass"));
    EXPECT_EQ(verify_user_password(db_, "sam@x.test", "s3cret-pass").error().message(), "active user disappeared");
}

TEST_F(SignInTest, ACorruptStoredHashIsAFailedSignInNotAnError) {
    for (const char* stored : {"!lf-marker!", "$argon2id$v=19$garbage", "$argon2id$v=19$m=1,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"}) {
        ASSERT_TRUE(conn().exec("UPDATE users SET password_hash = ?1", stored));
        auto r = verify_login(db_, "sam@x.test", "s3cret-pass");
        ASSERT_TRUE(r) << stored << ": " << r.error().message();
        EXPECT_FALSE(*r) << stored;
    }
}

TEST_F(SignInTest, ReplacementsEndOtherAccessInOneStep) {
    auto c = conn();
    auto seed_access = [&] {
        ASSERT_TRUE(db_.create_session(NewSession{"mine-" + std::to_string(db_.now().time_since_epoch().count()),
                                                  sam_.id, db_.now() + 24h, {}, {}}));
        ASSERT_TRUE(db_.create_session(NewSession{"other-" + std::to_string(db_.now().time_since_epoch().count()),
                                                  sam_.id, db_.now() + 24h, {}, {}}));
        ASSERT_TRUE(db_.create_api_token(NewApiToken{sam_.id, "t", "tok-" + std::to_string(db_.now().time_since_epoch().count()), {}, {}}));
        ASSERT_TRUE(c.exec("INSERT INTO password_reset_tokens (user_id, token_hash, created_at, expires_at) VALUES "
                           "(?1, ?2, 't', 't')", sam_.id, "r" + std::to_string(db_.now().time_since_epoch().count())));
        ASSERT_TRUE(c.exec("INSERT INTO mail_outbox (kind, user_id, recipient, payload_secret, next_attempt_at, "
                           "created_at, updated_at) VALUES ('password_reset', ?1, 'x', X'01', 't', 't', 't')", sam_.id));
        env_.advance(1s);
    };
    auto open_access = [&] {
        return std::make_tuple(value("SELECT count(*) FROM sessions"),
                               value("SELECT count(*) FROM api_tokens WHERE revoked_at IS NULL"),
                               value("SELECT count(*) FROM password_reset_tokens WHERE used_at IS NULL"),
                               value("SELECT count(*) FROM mail_outbox WHERE status <> 'dead'"));
    };
    using Kind = PasswordChangeOutcome::Kind;

    seed_access();
    auto temp = db_.set_temporary_password(sam_.id, "temp-hash");
    ASSERT_TRUE(temp && *temp);
    EXPECT_TRUE((*temp)->must_change_password);
    EXPECT_EQ(open_access(), std::make_tuple(0, 0, 0, 0));
    EXPECT_EQ(value<std::string>("SELECT last_error FROM mail_outbox"), "temporary password was issued; delivery cancelled");

    seed_access();
    const std::string mine = value<std::string>("SELECT token_hash FROM sessions WHERE token_hash LIKE 'mine-%'");
    const std::string other = value<std::string>("SELECT token_hash FROM sessions WHERE token_hash LIKE 'other-%'");
    EXPECT_EQ(db_.complete_required_password_change(sam_.id, "", "new")->kind, Kind::SessionInvalid);
    EXPECT_EQ(db_.complete_required_password_change(sam_.id, "foreign", "new")->kind, Kind::SessionInvalid);
    EXPECT_EQ(db_.complete_required_password_change(999, mine, "new")->kind, Kind::NotFound);
    auto done = db_.complete_required_password_change(sam_.id, mine, "new");
    ASSERT_EQ(done->kind, Kind::Completed);
    EXPECT_FALSE(done->user->must_change_password);
    EXPECT_TRUE(*db_.session_with_user(mine));
    EXPECT_FALSE(*db_.session_with_user(other));
    EXPECT_EQ(open_access(), std::make_tuple(1, 0, 0, 0));
    EXPECT_EQ(db_.complete_required_password_change(sam_.id, mine, "again")->kind, Kind::NotRequired);
    EXPECT_EQ(value<std::string>("SELECT password_hash FROM users"), "new");

    seed_access();
    EXPECT_TRUE(*db_.admin_reset_password(sam_.id, "reset"));
    EXPECT_EQ(open_access(), std::make_tuple(0, 0, 0, 0));
    EXPECT_EQ(value<std::string>("SELECT last_error FROM mail_outbox ORDER BY id DESC LIMIT 1"),
              "password was reset by an administrator; delivery cancelled");

    ASSERT_TRUE(c.exec("UPDATE users SET is_deleted = 1"));
    EXPECT_FALSE(*db_.admin_reset_password(sam_.id, "x"));
    EXPECT_FALSE(*db_.set_temporary_password(sam_.id, "x"));
    EXPECT_EQ(value<std::string>("SELECT password_hash FROM users"), "reset");
}

}  // namespace
}  // namespace korvane::api::identity
