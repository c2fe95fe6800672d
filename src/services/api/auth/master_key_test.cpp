#include "services/api/auth/master_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/logging/logging.hpp"

namespace korvane::api::auth {
namespace {

namespace fs = std::filesystem;

// The real system for files, a private table for the environment.
class VarsEnv : public platform::env::Env {
public:
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> get_env(std::string_view name) override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    int unset_env(std::string_view name) override {
        if (auto it = vars.find(name); it != vars.end()) vars.erase(it);
        return 0;
    }
};

std::array<std::uint8_t, 32> key_of(std::string_view bytes) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(bytes[i]);
    return k;
}

const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
std::string bytes_0_to_31() {
    std::string s;
    for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Whether `loaded` is the key with these raw bytes: what one seals the other opens.
bool same_key(const MasterKey& loaded, std::string_view raw) {
    MasterKey expected(key_of(raw));
    auto blob = loaded.seal("probe", "ad");
    return blob && expected.open(*blob, "ad") == std::string("probe");
}

class MasterKeyEnv : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("mk_test_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(std::string_view name, std::string_view content) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

TEST_F(MasterKeyEnv, LoadsFromTheKeyFileOrTheVariable) {
    std::string ascii32 = "0123456789abcdef0123456789abcdef";  // 32 bytes that also read as hex
    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> vars;
        std::optional<std::string> raw;  // expected key bytes; nullopt: no key
    } cases[] = {
        {"nothing set", {}, std::nullopt},
        {"blank file var shadows a valid key", {{"KORVANE_SECRET_KEY_FILE", "  \t"}, {"KORVANE_SECRET_KEY", hex64}}, std::nullopt},
        {"blank key var", {{"KORVANE_SECRET_KEY", "   "}}, std::nullopt},
        {"upper-case hex with spaces", {{"KORVANE_SECRET_KEY", "  " + std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F") + " "}}, bytes_0_to_31()},
        {"32-byte file is raw even when hex-looking", {{"KORVANE_SECRET_KEY_FILE", file("raw", ascii32)}}, ascii32},
        {"hex file with newline", {{"KORVANE_SECRET_KEY_FILE", " " + file("hex", hex64 + "\n") + " "}}, bytes_0_to_31()},
        {"file wins over the variable", {{"KORVANE_SECRET_KEY_FILE", file("hex2", hex64)}, {"KORVANE_SECRET_KEY", std::string(64, 'f')}}, bytes_0_to_31()},
    };
    for (auto& c : cases) {
        VarsEnv env;
        env.vars = c.vars;
        auto k = MasterKey::from_env(env);
        ASSERT_TRUE(k) << c.name << ": " << k.error().chain_text();
        if (!c.raw) {
            EXPECT_EQ(*k, nullptr) << c.name;
        } else {
            ASSERT_NE(*k, nullptr) << c.name;
            EXPECT_TRUE(same_key(**k, *c.raw)) << c.name;
        }
        EXPECT_FALSE(env.vars.contains("KORVANE_SECRET_KEY")) << c.name << ": the key stays in the environment";
    }
}

TEST_F(MasterKeyEnv, RefusesBadKeyMaterialWithItsMessage) {
    std::string raw33 = bytes_0_to_31();
    raw33[0] = '\xff';
    raw33 += "\n";
    struct Case {
        std::map<std::string, std::string, std::less<>> vars;
        std::string chain;
    } cases[] = {
        {{{"KORVANE_SECRET_KEY", hex64.substr(1)}}, "master key is not valid hex"},
        {{{"KORVANE_SECRET_KEY", hex64.substr(0, 62) + "zz"}}, "master key is not valid hex"},
        {{{"KORVANE_SECRET_KEY", hex64.substr(0, 62)}}, "master key must decode to 32 bytes, got 31"},
        {{{"KORVANE_SECRET_KEY_FILE", file("raw33", raw33)}}, "KORVANE_SECRET_KEY_FILE is neither 32 raw bytes nor hex/UTF-8 text"},
        {{{"KORVANE_SECRET_KEY_FILE", file("short", "abcd\n")}}, "master key must decode to 32 bytes, got 2"},
    };
    for (auto& c : cases) {
        VarsEnv env;
        env.vars = c.vars;
        auto k = MasterKey::from_env(env);
        ASSERT_FALSE(k) << c.chain;
        EXPECT_EQ(k.error().chain_text(), c.chain);
    }
    VarsEnv env;
    auto missing = (dir / "missing").string();
    env.vars = {{"KORVANE_SECRET_KEY_FILE", missing}};
    auto k = MasterKey::from_env(env);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "reading KORVANE_SECRET_KEY_FILE " + missing);
    EXPECT_NE(k.error().cause(), nullptr);
}

TEST_F(MasterKeyEnv, BlankKeyFileBesideAValidKeyWarns) {
    std::vector<std::string> warnings;
    logging::set_sink([&](const logging::Record& r) { warnings.emplace_back(r.message); }, logging::Level::Warn);
    VarsEnv env;
    env.vars = {{"KORVANE_SECRET_KEY_FILE", " "}, {"KORVANE_SECRET_KEY", hex64}};
    ASSERT_TRUE(MasterKey::from_env(env));
    env.vars = {{"KORVANE_SECRET_KEY_FILE", " "}};
    ASSERT_TRUE(MasterKey::from_env(env));
    logging::set_sink([](const logging::Record&) {}, logging::Level::Error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("KORVANE_SECRET_KEY_FILE"), std::string::npos);
}

TEST(MasterKeySeal, SealsAndOpensWithAssociatedData) {
    MasterKey key(key_of(bytes_0_to_31()));
    auto empty = key.seal("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 40u);
    EXPECT_EQ(key.open(*empty), std::string());

    auto a = key.seal("secret", "row 1");
    auto b = key.seal("secret", "row 1");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 6u + 40u);
    EXPECT_NE(*a, *b) << "each seal draws its own nonce";
    EXPECT_EQ(key.open(*a, "row 1"), std::string("secret"));

    std::string tampered = *a;
    tampered[30] ^= 1;
    std::string other_raw = bytes_0_to_31();
    other_raw[5] = 'x';
    MasterKey other(key_of(other_raw));
    const std::string auth = "open: authentication failed (wrong key or tampered data)";
    struct Case {
        std::string name;
        Result<std::string> r;
        std::string message;
    } cases[] = {
        {"other associated data", key.open(*a, "row 2"), auth},
        {"altered byte", key.open(tampered, "row 1"), auth},
        {"other key", other.open(*a, "row 1"), auth},
        {"nonce only", key.open(std::string(24, 'n')), auth},
        {"shorter than a tag", key.open(a->substr(0, 39)), auth},
        {"shorter than a nonce", key.open(std::string(23, 'n')), "sealed blob too short (23 < 24)"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.r) << c.name;
        EXPECT_EQ(c.r.error().message(), c.message) << c.name;
    }
}

TEST(MasterKeySeal, RowBoundSecretsDoNotOpenInAnotherRow) {
    MasterKey key(key_of(bytes_0_to_31()));
    auto svc = seal_svc_token(key, "ledger", "tok-123");
    ASSERT_TRUE(svc);
    EXPECT_EQ(open_svc_token(key, "ledger", *svc), std::string("tok-123"));
    EXPECT_EQ(svc->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(svc->find("tok-123"), std::string::npos);
    EXPECT_FALSE(open_svc_token(key, "keyvault", *svc));
    EXPECT_FALSE(open_svc_token(key, "ledger", "tok-123"));

}

}  // namespace
}  // namespace korvane::api::auth
