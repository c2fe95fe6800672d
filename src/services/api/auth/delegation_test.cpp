#include "services/api/auth/delegation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/crypto/crypto.hpp"

namespace korvane::api::auth {
namespace {

namespace crypto = platform::crypto;

DelegationKey test_key(std::uint8_t fill) {
    DelegationKey k;
    k.fill(fill);
    return k;
}

// A token over any payload text, signed correctly.
std::string sign_payload(const DelegationKey& k, std::string_view json) {
    std::string p = crypto::base64url_encode(json);
    auto mac = crypto::hmac_sha256(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), p);
    return "pv_fta_" + p + "." + crypto::base64url_encode(crypto::as_chars(mac));
}

TEST(Delegation, MintedTokenVerifiesWithSortedUniqueScopes) {
    auto k = test_key(7);
    std::string t = mint_delegation_token(k, 42, {"datasets.view", "admin.users", "datasets.view"}, 1000);
    ASSERT_TRUE(t.starts_with("pv_fta_"));
    auto payload = crypto::base64url_decode(t.substr(7, t.find('.') - 7));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, R"({"v":1,"sub":42,"iat":1000,"exp":1600,"scopes":["admin.users","datasets.view"]})");
    EXPECT_EQ(t.size() - t.find('.') - 1, 43u);
    auto c = verify_delegation_token(k, t, 1000);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->sub, 42);
    EXPECT_EQ(c->scopes, (std::vector<std::string>{"admin.users", "datasets.view"}));

    auto far = mint_delegation_token(k, 1, {}, std::numeric_limits<std::int64_t>::max() - 5);
    EXPECT_NE(crypto::base64url_decode(far.substr(7, far.find('.') - 7))->find("\"exp\":9223372036854775807,"),
              std::string::npos);
}

TEST(Delegation, RefusesEachFaultWithItsMessage) {
    auto k = test_key(7);
    std::string good = mint_delegation_token(k, 5, {"a"}, 1000);
    std::string p = good.substr(7, good.find('.') - 7);
    std::string s = good.substr(good.find('.') + 1);
    std::string flipped_p = p;
    flipped_p[3] = flipped_p[3] == 'A' ? 'B' : 'A';
    struct Case {
        std::string token;
        std::int64_t now;
        std::string message;
    } cases[] = {
        {"pv_fta", 1000, "not a delegation token"},
        {"kr_pat_abc.def", 1000, "not a delegation token"},
        {"", 1000, "not a delegation token"},
        {"pv_fta_", 1000, "malformed delegation token"},
        {"pv_fta_abcdef", 1000, "malformed delegation token"},
        {"pv_fta_" + p + "." + s + "=", 1000, "malformed delegation signature"},
        {"pv_fta_" + p + "." + s + ".x", 1000, "malformed delegation signature"},
        {"pv_fta_" + flipped_p + "." + s, 1000, "invalid delegation signature"},
        {"pv_fta_" + p + "!." + s, 1000, "invalid delegation signature"},
        {"pv_fta_" + p + "." + s.substr(0, 40), 1000, "invalid delegation signature"},
        {mint_delegation_token(test_key(8), 5, {}, 1000), 1000, "invalid delegation signature"},
        {sign_payload(k, "") .replace(7, 0, "!"), 1000, "invalid delegation signature"},
        {sign_payload(k, R"({"v":1,"sub":1,"iat":0,"exp":5)"), 1, "malformed delegation claims"},
        {sign_payload(k, R"({"v":1,"sub":1,"iat":0})"), 1, "malformed delegation claims"},
        {sign_payload(k, R"({"v":1,"sub":"1","iat":0,"exp":5})"), 1, "malformed delegation claims"},
        {sign_payload(k, R"({"v":1,"sub":1,"sub":1,"iat":0,"exp":5})"), 1, "malformed delegation claims"},
        {sign_payload(k, R"({"v":256,"sub":1,"iat":0,"exp":5})"), 1, "malformed delegation claims"},
        {sign_payload(k, R"({"v":2,"sub":1,"iat":0,"exp":5})"), 1, "invalid delegation claims"},
        {sign_payload(k, R"({"v":1,"sub":0,"iat":0,"exp":5})"), 1, "invalid delegation claims"},
        {sign_payload(k, R"({"v":1,"sub":1,"iat":1031,"exp":5000})"), 1000, "expired delegation token"},
        {sign_payload(k, R"({"v":1,"sub":1,"iat":0,"exp":1000})"), 1000, "expired delegation token"},
        {sign_payload(k, R"({"v":1,"sub":1,"iat":0,"exp":1000})"), std::numeric_limits<std::int64_t>::max(), "expired delegation token"},
    };
    for (const auto& c : cases) {
        auto r = verify_delegation_token(k, c.token, c.now);
        ASSERT_FALSE(r) << c.token;
        EXPECT_EQ(r.error().message(), c.message) << c.token;
    }
}

TEST(Delegation, TimeWindowEdgesAndAbsentScopes) {
    auto k = test_key(1);
    struct Case {
        std::string json;
        std::int64_t now;
    } accepted[] = {
        {R"({"v":1,"sub":3,"iat":1030,"exp":2000})", 1000},  // 30 s of issue skew
        {R"({"v":1,"sub":3,"iat":0,"exp":1001})", 1000},
        {R"({"v":1,"sub":3,"iat":0,"exp":1001,"extra":[1,2]})", 1000},
    };
    for (const auto& c : accepted) {
        auto r = verify_delegation_token(k, sign_payload(k, c.json), c.now);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message();
        EXPECT_TRUE(r->scopes.empty());
    }
    EXPECT_TRUE(has_delegation_prefix("pv_fta_x"));
    EXPECT_FALSE(has_delegation_prefix("pv_fta"));
    EXPECT_FALSE(has_delegation_prefix("kr_pat_x"));
}

}  // namespace
}  // namespace korvane::api::auth
