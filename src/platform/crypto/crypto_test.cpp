#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::platform::crypto {
namespace {

TEST(Crypto, Sha256MatchesPublishedVectors) {
    struct Case {
        std::string input;
        std::string hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(sha256(c.input)), c.hex) << c.input.size();
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    EXPECT_EQ(hex_lower(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64UrlRoundTripsAndRefusesNonCanonicalText) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n <= 7; ++n) {
        auto enc = base64url_encode(all.substr(250 - n, n));
        EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64url_decode(enc), all.substr(250 - n, n)) << n;
    }
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_encode(std::string(32, '\0')).size(), 43u);
    for (std::string_view bad : {"QQ==", "QQ=", "Q", "QR", "a+b/", "ab c", "QUI="}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
    EXPECT_EQ(base64url_decode("QQ"), "A");
}

TEST(Crypto, ConstantTimeEqualComparesLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("token", "token"));
    EXPECT_FALSE(constant_time_equal("token", "tokeN"));
    EXPECT_FALSE(constant_time_equal("token", "token "));
    EXPECT_FALSE(constant_time_equal("", "x"));
}

TEST(Crypto, RandomBelowStaysInRangeAndReachesEveryValue) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto v = random_below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(random_below(1), 0u);
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace korvane::platform::crypto

TEST(Crypto, Sha256InPiecesEqualsOneShot) {
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{999}}) {
        korvane::platform::crypto::Sha256 h;
        for (std::size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(h.finish(), korvane::platform::crypto::sha256(data)) << piece;
    }
    korvane::platform::crypto::Sha256 empty;
    EXPECT_EQ(korvane::platform::crypto::hex_lower(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
