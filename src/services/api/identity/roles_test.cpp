#include <gtest/gtest.h>

#include "services/api/identity/admin_test_support.hpp"

namespace korvane::api::identity {
namespace {

using testing::AdminStoreTest;
using Keys = std::vector<std::string>;

class RolesTest : public AdminStoreTest {};

TEST_F(RolesTest, CreateKeepsAcceptedKeysOnceAndTrimsTexts) {
    auto r = db_.create_role(NewRole{" Editors ", " Editors ", {"menu.data", "no.such", "datasets.view", "datasets.view",
                                                                "Menu.data"},
                                     std::string("   ")});
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->name, "Editors");
    EXPECT_EQ(r->capabilities, (Keys{"datasets.view", "menu.data"}));
    EXPECT_FALSE(r->description);
    EXPECT_FALSE(r->is_system);
    EXPECT_EQ(platform::records::write_json_record(*r),
              R"({"id":)" + std::to_string(r->id) +
                  R"(,"name":"Editors","label":"Editors","is_system":false,"capabilities":["datasets.view","menu.data"]})");
    auto dup = db_.create_role(NewRole{"EDITORS", "x", {}, std::nullopt});
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos);
}

TEST_F(RolesTest, UpdateChangesOnlyTheGivenFields) {
    auto r = db_.create_role(NewRole{"r", "R", {"datasets.view"}, std::string("desc")});
    ASSERT_TRUE(r);
    auto kept = db_.update_role(r->id, RoleChanges{std::string(" New "), std::nullopt, std::nullopt});
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->label, "New");
    EXPECT_EQ((*kept)->description, "desc");
    EXPECT_EQ((*kept)->capabilities, Keys{"datasets.view"});
    auto cleared = db_.update_role(r->id, RoleChanges{std::nullopt, std::string(" "), Keys{}});
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_FALSE((*cleared)->description);
    EXPECT_TRUE((*cleared)->capabilities.empty());

    const std::int64_t auditor = role_id("auditor");
    auto sys = db_.update_role(auditor, RoleChanges{std::string("Checkers"), std::nullopt, std::nullopt});
    ASSERT_TRUE(sys && *sys);
    EXPECT_EQ((*sys)->name, "auditor");
    EXPECT_TRUE((*sys)->is_system);

    const auto before = testing::dump(raw_);
    auto missing = db_.update_role(9999, RoleChanges{std::string("x"), std::string("y"), Keys{"menu.data"}});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(testing::dump(raw_), before);
}

TEST_F(RolesTest, GrantLimitRefusesKeysTheGranterLacks) {
    const Keys held{"menu.data", "datasets.view", "roles.manage"};
    auto beyond = db_.create_role(NewRole{"x", "X", {"datasets.view", "users.manage", "no.such"}, std::nullopt}, held);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_EQ(beyond.error().code(), "capability_not_held");
    EXPECT_EQ(beyond.error().message(), "capability not held: users.manage");
    EXPECT_EQ(value("SELECT COUNT(*) FROM roles WHERE name='x'"), 0);

    // A key already on the role may stay although the granter lacks it; adding one may not.
    auto r = db_.create_role(NewRole{"y", "Y", {"users.manage"}, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_TRUE(db_.update_role(r->id, RoleChanges{std::nullopt, std::nullopt, Keys{"users.manage", "menu.data"}}, held));
    auto add = db_.update_role(r->id, RoleChanges{std::string("changed"), std::nullopt, Keys{"audit.read"}}, held);
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().code(), "capability_not_held");
    // Nothing of the refused update was written, the label included.
    auto now_role = db_.role_by_id(r->id);
    EXPECT_EQ((*now_role)->label, "Y");
    EXPECT_EQ((*now_role)->capabilities, (Keys{"menu.data", "users.manage"}));

    EXPECT_EQ(capabilities_beyond({"a.b", "users.manage", "menu.data", "users.manage"}, {"menu.data"}, {}),
              Keys{"users.manage"});
}

TEST_F(RolesTest, DeleteAndGrantOutcomes) {
    const std::int64_t ann = add_user("ann@example.com");
    const std::int64_t gone = add_user("gone@example.com");
    auto r = db_.create_role(NewRole{"r", "R", {}, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(*db_.assign_role(ann, r->id), RoleAssignOutcome::Assigned);
    const auto granted = text("SELECT granted_at FROM user_roles WHERE user_id=?1 AND role_id=?2", ann, r->id);
    testing::AdminStoreTest::advance(std::chrono::seconds(3));
    EXPECT_EQ(*db_.assign_role(ann, r->id), RoleAssignOutcome::Assigned);
    EXPECT_EQ(text("SELECT granted_at FROM user_roles WHERE user_id=?1 AND role_id=?2", ann, r->id), granted);
    EXPECT_EQ(*db_.assign_role(ann, 9999), RoleAssignOutcome::RoleNotFound);
    ASSERT_EQ(*db_.assign_role(gone, r->id), RoleAssignOutcome::Assigned);
    soft_delete(gone);
    EXPECT_EQ(*db_.assign_role(gone, r->id), RoleAssignOutcome::UserNotFound);
    EXPECT_TRUE(db_.roles_of_user(gone)->empty());
    ASSERT_TRUE(db_.assign_member_role(ann));
    auto mine = db_.roles_of_user(ann);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 2u);
    EXPECT_EQ((*mine)[0].name, "member");  // system roles first
    EXPECT_EQ((*mine)[1].name, "r");

    const std::int64_t auditor = role_id("auditor");
    EXPECT_EQ(*db_.delete_role(auditor), RoleDeleteOutcome::SystemRole);
    EXPECT_EQ(*db_.delete_role(auditor), RoleDeleteOutcome::SystemRole);
    EXPECT_EQ(*db_.delete_role(9999), RoleDeleteOutcome::NotFound);
    EXPECT_TRUE(*db_.unassign_role(ann, r->id));
    EXPECT_FALSE(*db_.unassign_role(ann, r->id));
    EXPECT_EQ(*db_.delete_role(r->id), RoleDeleteOutcome::Deleted);
    EXPECT_EQ(value("SELECT COUNT(*) FROM user_roles WHERE role_id=?1", r->id), 0);

    auto all = db_.list_roles();
    ASSERT_TRUE(all);
    bool custom_seen = false;
    for (const auto& role : *all) {
        if (!role.is_system) custom_seen = true;
        EXPECT_FALSE(custom_seen && role.is_system) << role.name << " listed after a custom role";
    }
}

}  // namespace
}  // namespace korvane::api::identity
