#include <gtest/gtest.h>

#include <filesystem>

#include "services/api/db/db.hpp"

namespace korvane::api::db {
namespace {

namespace fs = std::filesystem;

class Recents : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv_recents_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto opened = Db::open(dir_ / "korvane.db");
        ASSERT_TRUE(opened) << opened.error().chain_text();
        db_ = *opened;
        ws_ = db_.create_workspace(1, NewWorkspace{"Main", std::nullopt}).value().id;
        other_ws_ = db_.create_workspace(1, NewWorkspace{"Other", std::nullopt}).value().id;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::int64_t dataset(std::int64_t workspace, const std::string& name) {
        return db_.with([&](Connection& c) -> Result<std::int64_t> {
                      KV_TRY_VOID(c.exec("INSERT INTO datasets (name, path, format, workspace_id, owner_user_id, "
                                         "created_at) VALUES (?1, '/x.parquet', 'parquet', ?2, 1, "
                                         "'2026-01-01T00:00:00+00:00')",
                                         name, workspace));
                      return c.last_insert_rowid();
                  })
            .value();
    }
    std::vector<std::string> names(std::int64_t user, std::int64_t workspace, std::int64_t wanted) {
        auto r = db_.list_recents(user, workspace, wanted);
        EXPECT_TRUE(r) << r.error().chain_text();
        std::vector<std::string> out;
        if (r && *r) {
            for (const auto& i : **r) out.push_back(i.name);
        }
        return out;
    }

    fs::path dir_;
    Db db_;
    std::int64_t ws_ = 0;
    std::int64_t other_ws_ = 0;
};

TEST_F(Recents, ReopeningMovesToTheFrontAndTheNewestHundredStay) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 101; ++i) ids.push_back(dataset(ws_, "d" + std::to_string(i)));
    for (auto id : ids) ASSERT_TRUE(db_.record_recent(1, RecentOpen{ws_, RecentKind::Dataset, id}).value());
    EXPECT_EQ(names(1, ws_, 500).size(), 100u);
    EXPECT_EQ(names(1, ws_, 500).back(), "d1") << "the oldest opening fell out";
    ASSERT_TRUE(db_.record_recent(1, RecentOpen{ws_, RecentKind::Dataset, ids[50]}).value());
    EXPECT_EQ(names(1, ws_, 0), std::vector<std::string>{"d50"});
    EXPECT_EQ(names(1, ws_, 6).size(), 6u);
}

TEST_F(Recents, OnlyObjectsVisibleInTheWorkspaceAreRecordedOrListed) {
    const auto here = dataset(ws_, "here");
    const auto elsewhere = dataset(other_ws_, "elsewhere");
    EXPECT_FALSE(db_.record_recent(1, RecentOpen{ws_, RecentKind::Dataset, elsewhere}).value());
    EXPECT_FALSE(db_.record_recent(2, RecentOpen{ws_, RecentKind::Dataset, here}).value()) << "not a member";
    EXPECT_FALSE(db_.record_recent(1, RecentOpen{ws_, RecentKind::Dashboard, 1}).value());
    ASSERT_TRUE(db_.record_recent(1, RecentOpen{ws_, RecentKind::Dataset, here}).value());
    ASSERT_TRUE(db_.with([&](Connection& c) { return c.exec("DELETE FROM datasets WHERE id = ?1", here); }));
    EXPECT_TRUE(names(1, ws_, 6).empty()) << "a deleted object is skipped";
    EXPECT_FALSE(db_.list_recents(2, ws_, 6).value().has_value()) << "an invisible workspace";
}

}  // namespace
}  // namespace korvane::api::db
