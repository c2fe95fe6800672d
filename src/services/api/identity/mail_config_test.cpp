#include <gtest/gtest.h>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using testing::AdminStoreTest;

class MailConfigTest : public AdminStoreTest {
protected:
    static MailConfigView settings(bool enabled, std::optional<std::string> username) {
        MailConfigView v;
        v.enabled = enabled;
        v.host = "smtp.example.com";
        v.username = std::move(username);
        v.from_address = "noreply@example.com";
        return v;
    }
    Status put(bool enabled, std::optional<std::string> username, MailPasswordChange change) {
        return db_.put_mail_config(settings(enabled, std::move(username)), change, testing::fake_seal());
    }
};

TEST_F(MailConfigTest, NothingBeforeTheFirstSave) {
    EXPECT_FALSE(*db_.mail_config());
    EXPECT_FALSE(*db_.mail_password_secret());
}

TEST_F(MailConfigTest, EnabledSettingsNeedUserNameAndPasswordTogether) {
    const std::string invariant =
        "mail credential invariant: enabled SMTP requires username and password together, or neither";
    struct Case {
        const char* what;
        bool stored_before;
        bool enabled;
        std::optional<std::string> username;
        MailPasswordChange change;
        bool ok;
    };
    const Case cases[] = {
        {"user, keep, none stored", false, true, "u", MailPasswordKeep{}, false},
        {"user, set", false, true, "u", MailPasswordSet{"pw"}, true},
        {"no user, clear", true, true, std::nullopt, MailPasswordClear{}, true},
        {"no user, set", false, true, std::nullopt, MailPasswordSet{"pw"}, false},
        {"blank user, set", false, true, "   ", MailPasswordSet{"pw"}, false},
        {"user, keep, stored", true, true, "u", MailPasswordKeep{}, true},
        {"user, clear", true, true, "u", MailPasswordClear{}, false},
        {"disabled, user, no password", false, false, "u", MailPasswordKeep{}, true},
        {"disabled, password, no user", false, false, std::nullopt, MailPasswordSet{"pw"}, true},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM mail_config");
        if (c.stored_before) ASSERT_TRUE(put(false, std::nullopt, MailPasswordSet{"old"}));
        auto st = put(c.enabled, c.username, c.change);
        EXPECT_EQ(st.has_value(), c.ok) << c.what;
        if (!st) {
            EXPECT_EQ(st.error().message(), invariant);
            // Refused saves leave the earlier settings as they were.
            EXPECT_EQ(value("SELECT COUNT(*) FROM mail_config WHERE enabled=1"), 0) << c.what;
        }
    }
}

TEST_F(MailConfigTest, PasswordIsStoredSealedAndKeptByteForByte) {
    ASSERT_TRUE(put(true, "user", MailPasswordSet{"s3cret"}));
    auto view = db_.mail_config();
    ASSERT_TRUE(view && *view);
    EXPECT_TRUE((*view)->password_set);
    EXPECT_EQ(platform::records::write_json_record(**view),
              R"({"enabled":true,"host":"smtp.example.com","port":587,"username":"user","password_set":true,)"
              R"("tls_mode":"starttls","from_address":"noreply@example.com","from_display_name":null,)"
              R"("reply_to":null,"reset_url_base":null,"timeout_secs":15})");
    auto sealed = db_.mail_password_secret();
    ASSERT_TRUE(sealed && *sealed);
    EXPECT_EQ(testing::as_text(**sealed), std::string(mail_password_associated_data()) + "|s3cret");

    auto changed = settings(true, std::string("user"));
    changed.host = "other.example.com";
    ASSERT_TRUE(db_.put_mail_config(changed, MailPasswordKeep{}, testing::fake_seal()));
    EXPECT_EQ(*db_.mail_password_secret(), *sealed);
    EXPECT_EQ((*db_.mail_config())->host, "other.example.com");

    ASSERT_TRUE(put(false, std::string("user"), MailPasswordClear{}));
    EXPECT_FALSE((*db_.mail_config())->password_set);
    EXPECT_FALSE(*db_.mail_password_secret());
}

TEST_F(MailConfigTest, SealingFailureWritesNothing) {
    Seal broken = [](std::span<const std::uint8_t>, std::string_view) -> Result<std::vector<std::uint8_t>> {
        return fail("no master key");
    };
    auto st = db_.put_mail_config(settings(true, std::string("u")), MailPasswordSet{"pw"}, broken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().chain_text(), "seal smtp password: no master key");
    EXPECT_FALSE(*db_.mail_config());
}

}  // namespace
}  // namespace korvane::api::identity
