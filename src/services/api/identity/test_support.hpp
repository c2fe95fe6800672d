// Fixtures shared by the identity store's tests: a temporary directory and a dump of a whole file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/sqlite/sqlite.hpp"

namespace korvane::api::identity::testing {

class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("kv_identity_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Every schema object's SQL and every row of every table, as text, for before/after comparisons.
inline std::string dump(platform::sqlite::Connection& conn) {
    std::string out;
    std::vector<std::string> tables;
    auto master = conn.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (*master->step()) {
        out += master->text(0) + " " + master->text(1) + ": " + master->text(2) + "\n";
        if (master->text(0) == "table") tables.push_back(master->text(1));
    }
    for (const auto& t : tables) {
        auto rows = conn.prepare("SELECT * FROM \"" + t + "\" ORDER BY 1, 2");
        while (*rows->step()) {
            out += t + ":";
            for (int c = 0; c < rows->column_count(); ++c) {
                out += rows->is_null(c) ? std::string(" NULL") : " '" + rows->text(c) + "'";
            }
            out += "\n";
        }
    }
    return out;
}

inline std::string dump_file(const std::string& path) {
    auto conn = platform::sqlite::Connection::open(path);
    return dump(*conn);
}

}  // namespace korvane::api::identity::testing

#include "platform/env/fault_env.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity::testing {

// A fresh store on a temporary file whose clock the test moves by hand.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set_now(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9});
        auto db = PlatformDb::open(dir_.file("platform.db"), env_);
        ASSERT_TRUE(db) << db.error().chain_text();
        db_ = *db;
        ASSERT_TRUE(db_.seed_capabilities_and_roles());
    }

    // An account whose password hash is a placeholder (no Argon2 cost).
    User make_user(const std::string& email, bool is_admin = false) {
        auto u = db_.create_user(NewUser{.email = email, .password_hash = "h", .is_admin = is_admin});
        EXPECT_TRUE(u) << u.error().chain_text();
        return u.value_or(User{});
    }

    platform::sqlite::Connection conn() { return std::move(*platform::sqlite::Connection::open(dir_.file("platform.db"))); }

    template <class T = std::int64_t>
    T value(std::string_view sql) {
        auto c = conn();
        auto v = c.query_value<T>(sql);
        EXPECT_TRUE(v) << v.error().message();
        return v ? v->value_or(T{}) : T{};
    }

    TempDir dir_;
    platform::env::FaultEnv env_;
    PlatformDb db_;
};

}  // namespace korvane::api::identity::testing
