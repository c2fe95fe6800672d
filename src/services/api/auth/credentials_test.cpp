#include "services/api/auth/credentials.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::api::auth {
namespace {

TEST(Credentials, TemporaryPasswordsHaveEveryClassAndNoLookAlikes) {
    std::set<char> seen;
    bool guaranteed_always_first = true;
    for (int i = 0; i < 10000; ++i) {
        std::string pw = generate_temporary_password();
        ASSERT_EQ(pw.size(), 12u);
        bool up = false, low = false, dig = false;
        for (char c : pw) {
            ASSERT_NE(temporary_password_alphabet.find(c), std::string_view::npos) << pw;
            up |= c >= 'A' && c <= 'Z';
            low |= c >= 'a' && c <= 'z';
            dig |= c >= '0' && c <= '9';
            seen.insert(c);
        }
        ASSERT_TRUE(up && low && dig) << pw;
        bool first_three = pw[0] >= 'A' && pw[0] <= 'Z' && pw[1] >= 'a' && pw[1] <= 'z' && pw[2] >= '0' && pw[2] <= '9';
        guaranteed_always_first &= first_three;
    }
    EXPECT_EQ(seen.size(), 57u);
    EXPECT_FALSE(guaranteed_always_first) << "the guaranteed characters must be shuffled";
    for (char c : std::string("01IOl")) EXPECT_FALSE(seen.contains(c)) << c;
}

TEST(Credentials, CookieForms) {
    EXPECT_EQ(session_cookie("tok", 2592000, false), "korvane_session=tok; Max-Age=2592000; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(session_cookie("tok", 60, true), "korvane_session=tok; Max-Age=60; Path=/; HttpOnly; SameSite=Lax; Secure");
    EXPECT_EQ(clear_session_cookie(false), "korvane_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(clear_session_cookie(true), "korvane_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax; Secure");
}

TEST(Credentials, TokenFormsAndHash) {
    std::string pat = new_personal_access_token();
    ASSERT_EQ(pat.size(), 50u);
    EXPECT_TRUE(pat.starts_with("kr_pat_"));
    EXPECT_EQ(pat.substr(7).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(new_personal_access_token(), pat);
    EXPECT_EQ(new_random_token().size(), 43u);
    EXPECT_EQ(hex_lower("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Credentials, PasswordPolicyCountsBytesAndNeverTrims) {
    struct Case {
        std::string password;
        std::optional<std::string> refusal;
    } cases[] = {
        {"1234567", "password must be at least 8 characters"},
        {"12345678", std::nullopt},
        {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", std::nullopt},  // four two-byte characters
        {"  pass  ", std::nullopt},                          // spaces count
        {"       ", "password must be at least 8 characters"},
        {std::string(1024, 'x'), std::nullopt},
        {std::string(1025, 'x'), "password is too long"},
    };
    for (const auto& c : cases) {
        auto r = check_password_policy(c.password);
        if (!c.refusal) {
            EXPECT_TRUE(r) << c.password;
        } else {
            ASSERT_FALSE(r) << c.password;
            EXPECT_EQ(r.error().message(), *c.refusal);
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
        }
    }
}

TEST(Credentials, RequestEmailsAreTrimmedAndLowerCased) {
    struct Case {
        std::string in;
        std::string subject;
    } cases[] = {
        {"  Alice@Example.COM \n", "alice@example.com"},
        {"\xc3\x84nne@x.io", "\xc3\xa4nne@x.io"},  // full Unicode lower-casing
        {"\xe2\x80\x83" "bob@x.io", "bob@x.io"},       // Unicode white space trimmed
        {"", "<invalid-email>"},
        {"   ", "<invalid-email>"},
        {std::string(254, 'a'), std::string(254, 'a')},
        {std::string(255, 'a'), "<invalid-email>"},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_limit_subject(c.in), c.subject) << c.in;
    EXPECT_EQ(normalize_request_email(" "), std::nullopt);
}

}  // namespace
}  // namespace korvane::api::auth

namespace korvane::api::auth {
namespace {

TEST(Credentials, EmailRule) {
    struct Case {
        std::string email;
        bool ok;
    } cases[] = {
        {"a@b", true},
        {"  alice@example.com \n", true},
        {"first.last+tag@sub.example.co", true},
        {"\"odd person\"@example.com", true},
        {"user@[192.0.2.1]", true},
        {"user@[IPv6:2001:db8::1]", true},
        {"user@192.0.2.1", true},
        {"\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd@\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", true},
        {"a@b@example.com", false},
        {"@example.com", false},
        {"user@", false},
        {"ab", false},
        {"no-at-sign", false},
        {".lead@example.com", false},
        {"dou..ble@example.com", false},
        {"sp ace@example.com", false},
        {"user@-bad.com", false},
        {"user@exa_mple.com", false},
        {"user@example..com", false},
        {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
        {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
        {std::string(65, 'a') + "@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.email), c.ok) << c.email;
}

}  // namespace
}  // namespace korvane::api::auth
