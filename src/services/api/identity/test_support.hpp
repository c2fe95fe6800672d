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
