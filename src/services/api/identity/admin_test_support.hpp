// Fixture of the administration operations' tests: a seeded store on a temporary file with a manual
// clock, a second connection to look at rows directly, and a stand-in sealer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/env/fault_env.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity::testing {

// 2030-01-01T00:00:00Z
inline const Instant kStart = Instant(std::chrono::seconds(1'893'456'000));

// Not encryption: the associated data, a bar and the plaintext, so tests can see what was bound.
inline Seal fake_seal() {
    return [](std::span<const std::uint8_t> plain, std::string_view ad) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(ad.begin(), ad.end());
        out.push_back('|');
        out.insert(out.end(), plain.begin(), plain.end());
        return out;
    };
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class AdminStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.set_now(std::chrono::system_clock::time_point(kStart.time_since_epoch()));
        path_ = dir_.file("platform.db");
        auto db = PlatformDb::open(path_, clock_);
        ASSERT_TRUE(db) << db.error().chain_text();
        db_ = std::move(*db);
        ASSERT_TRUE(db_.seed_capabilities_and_roles());
        auto raw = platform::sqlite::Connection::open(path_);
        ASSERT_TRUE(raw);
        raw_ = std::move(*raw);
    }

    void advance(std::chrono::nanoseconds d) { clock_.advance(d); }
    Instant now() const { return db_.now(); }

    std::int64_t add_user(const std::string& email, bool admin = false,
                          std::optional<std::string> display_name = std::nullopt) {
        const std::string t = stored_time(now());
        auto st = raw_.exec("INSERT INTO users (email, password_hash, display_name, is_admin, created_at, updated_at) "
                            "VALUES (?1, 'hash', ?2, ?3, ?4, ?4)",
                            email, display_name, admin, t);
        EXPECT_TRUE(st) << st.error().chain_text();
        return raw_.last_insert_rowid();
    }
    void soft_delete(std::int64_t user_id) { exec("UPDATE users SET is_deleted=1 WHERE id=?1", user_id); }
    std::int64_t role_id(const std::string& name) { return value("SELECT id FROM roles WHERE name=?1", name); }

    template <class... A>
    void exec(std::string_view sql, const A&... args) {
        auto st = raw_.exec(sql, args...);
        ASSERT_TRUE(st) << sql << ": " << st.error().chain_text();
    }
    template <class T = std::int64_t, class... A>
    T value(std::string_view sql, const A&... args) {
        auto v = raw_.query_value<T>(sql, args...);
        EXPECT_TRUE(v) << sql << ": " << v.error().chain_text();
        if (!v || !*v) return T{};
        return **v;
    }
    template <class... A>
    std::optional<std::string> text(std::string_view sql, const A&... args) {
        auto v = raw_.query_value<std::string>(sql, args...);
        EXPECT_TRUE(v) << sql << ": " << v.error().chain_text();
        return v ? *v : std::nullopt;
    }

    TempDir dir_;
    platform::env::FaultEnv clock_;
    std::string path_;
    PlatformDb db_;
    platform::sqlite::Connection raw_;
};

}  // namespace korvane::api::identity::testing
