#include <gtest/gtest.h>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using testing::AdminStoreTest;

class GroupsTest : public AdminStoreTest {
protected:
    // "email[group,group]" per visible user, in directory order.
    std::vector<std::string> directory(std::int64_t viewer, bool see_all) {
        std::vector<std::string> out;
        auto entries = db_.user_directory(viewer, see_all);
        EXPECT_TRUE(entries);
        for (const auto& e : *entries) {
            std::string s = e.email + "[";
            for (std::size_t i = 0; i < e.groups.size(); ++i) s += (i ? "," : "") + e.groups[i].name;
            out.push_back(s + "]");
        }
        return out;
    }
};

TEST_F(GroupsTest, DirectoryShowsOnlyPeersOfVisibleGroups) {
    const std::int64_t ann = add_user("ann@example.com", false, std::string("Zed"));
    const std::int64_t bob = add_user("bob@example.com");
    const std::int64_t cat = add_user("cat@example.com");
    const std::int64_t dan = add_user("dan@example.com");
    soft_delete(dan);
    using V = std::vector<std::string>;
    // Only the Default group, which hides its members.
    EXPECT_EQ(directory(ann, false), V{});
    EXPECT_EQ(directory(ann, true), (V{"bob@example.com[]", "cat@example.com[]"}));

    auto team = db_.create_user_group(" Team ", std::nullopt, true);
    ASSERT_TRUE(team);
    auto side = db_.create_user_group("Side", std::string("d"), true);
    ASSERT_TRUE(side);
    for (auto uid : {ann, bob, dan}) ASSERT_EQ(*db_.add_user_group_member(uid, team->id, ann), uid == dan
                                                   ? GroupMemberAddOutcome::UserNotFound
                                                   : GroupMemberAddOutcome::Added);
    ASSERT_EQ(*db_.add_user_group_member(bob, side->id, bob), GroupMemberAddOutcome::Added);
    exec("INSERT INTO user_group_members (group_id, user_id, added_at) VALUES (?1, ?2, 'x')", team->id, dan);

    EXPECT_EQ(directory(ann, false), V{"bob@example.com[Side,Team]"});
    EXPECT_EQ(directory(bob, false), V{"ann@example.com[Team]"});
    EXPECT_EQ(directory(cat, false), V{});
    // Sorted by display name, else address: "Zed" goes last.
    EXPECT_EQ(directory(cat, true), (V{"bob@example.com[Side,Team]", "ann@example.com[Team]"}));

    ASSERT_TRUE(*db_.set_user_group_members_visible(team->id, false));
    EXPECT_EQ(directory(ann, false), V{});
    EXPECT_EQ(directory(cat, true), (V{"bob@example.com[Side]", "ann@example.com[]"}));
}

TEST_F(GroupsTest, GroupLifecycle) {
    const std::int64_t ann = add_user("ann@example.com");
    const std::int64_t bob = add_user("bob@example.com");
    auto team = db_.create_user_group("\u00a0Team\t", std::nullopt, true);
    ASSERT_TRUE(team);
    EXPECT_EQ(team->name, "Team");
    EXPECT_EQ(team->member_count, 0);
    auto dup = db_.create_user_group("TEAM", std::nullopt, true);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos);

    ASSERT_EQ(*db_.add_user_group_member(ann, team->id, bob), GroupMemberAddOutcome::Added);
    testing::AdminStoreTest::advance(std::chrono::seconds(5));
    ASSERT_EQ(*db_.add_user_group_member(ann, team->id, ann), GroupMemberAddOutcome::Added);
    EXPECT_EQ(value("SELECT added_by FROM user_group_members WHERE group_id=?1 AND user_id=?2", team->id, ann), bob);
    EXPECT_EQ(*db_.add_user_group_member(ann, 9999, bob), GroupMemberAddOutcome::GroupNotFound);
    soft_delete(bob);
    EXPECT_EQ(*db_.add_user_group_member(bob, 9999, ann), GroupMemberAddOutcome::UserNotFound);

    auto groups = db_.list_user_groups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].name, "Default");
    EXPECT_EQ((*groups)[0].member_count, 1);  // bob is deleted
    EXPECT_EQ((*groups)[1].member_count, 1);

    auto flipped = db_.set_user_group_members_visible(team->id, true);
    ASSERT_TRUE(flipped && *flipped);
    EXPECT_GT((*flipped)->updated_at, team->updated_at);
    EXPECT_FALSE(*db_.set_user_group_members_visible(9999, true));

    EXPECT_FALSE(*db_.remove_user_group_member(bob, team->id));
    EXPECT_TRUE(*db_.remove_user_group_member(ann, team->id));
    EXPECT_EQ(*db_.delete_user_group((*groups)[0].id), GroupDeleteOutcome::SystemGroup);
    EXPECT_EQ(*db_.delete_user_group(team->id), GroupDeleteOutcome::Deleted);
    EXPECT_EQ(*db_.delete_user_group(team->id), GroupDeleteOutcome::NotFound);
}

TEST_F(GroupsTest, JsonLeavesOutAbsentTexts) {
    const std::int64_t ann = add_user("ann@example.com");
    add_user("bob@example.com");
    auto g = db_.create_user_group("Team", std::nullopt, false);
    ASSERT_TRUE(g);
    EXPECT_EQ(platform::records::write_json_record(*g),
              R"({"id":2,"name":"Team","is_system":false,"members_visible":false,"member_count":0,)"
              R"("created_at":"2030-01-01T00:00:00Z","updated_at":"2030-01-01T00:00:00Z"})");
    auto dir = db_.user_directory(ann, true);
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->size(), 1u);
    EXPECT_EQ(platform::records::write_json_record(dir->front()), R"({"id":2,"email":"bob@example.com","groups":[]})");
}

}  // namespace
}  // namespace korvane::api::identity
