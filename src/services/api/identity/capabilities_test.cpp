#include "services/api/identity/capabilities.hpp"

#include <gtest/gtest.h>

#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity {
namespace {

using Keys = std::vector<std::string>;

class CapabilitiesTest : public testing::StoreTest {
protected:
    Keys role_caps(std::string_view role) {
        Keys out;
        auto c = conn();
        auto st = c.prepare("SELECT rc.capability_key FROM role_capabilities rc JOIN roles r ON r.id = rc.role_id "
                            "WHERE r.name = ?1 ORDER BY 1");
        (void)st->bind(1, role);
        while (*st->step()) out.push_back(st->text(0));
        return out;
    }
    void grant(const User& u, std::string_view role) {
        ASSERT_TRUE(conn().exec("INSERT INTO user_roles (user_id, role_id) SELECT ?1, id FROM roles WHERE name = ?2",
                                u.id, role));
    }
};

Keys sorted(std::span<const std::string_view> keys) {
    Keys out(keys.begin(), keys.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(CapabilitiesTest, FreshStoreHoldsTheCatalogueTheSixRolesAndTheFourRevisions) {
    EXPECT_EQ(value("SELECT count(*) FROM capabilities"), 48);
    EXPECT_EQ(value("SELECT count(*) FROM roles WHERE is_system = 1"), 6);
    EXPECT_EQ(role_caps("member").size(), 15u);
    for (const auto& role : SYSTEM_ROLES) EXPECT_EQ(role_caps(role.name), sorted(role.capabilities)) << role.name;
    EXPECT_EQ(value("SELECT count(DISTINCT applied_at) FROM system_role_seed_revisions"), 1);
    EXPECT_EQ(value("SELECT count(*) FROM system_role_seed_revisions"), 4);
}

TEST_F(CapabilitiesTest, SeedingRestoresLabelsAppliesRevisionsOnceAndKeepsAdministratorsChanges) {
    auto c = conn();
    ASSERT_TRUE(c.exec_batch(
        "UPDATE capabilities SET label = 'changed' WHERE key = 'datasets.view';"
        // data_analyst as an earlier version made it, before two of the revisions
        "DELETE FROM role_capabilities WHERE role_id = (SELECT id FROM roles WHERE name = 'data_analyst');"
        "INSERT INTO role_capabilities SELECT id, 'menu.dashboard' FROM roles WHERE name = 'data_analyst';"
        "INSERT INTO role_capabilities SELECT id, 'menu.insights' FROM roles WHERE name = 'data_analyst';"
        "DELETE FROM system_role_seed_revisions WHERE revision IN ('menu.research.from-insights.v1', "
        "'system-role.research-actions.v1');"
        // an administrator's removal after the revisions ran
        "DELETE FROM role_capabilities WHERE capability_key = 'menu.dashboard' AND role_id = (SELECT id FROM roles "
        "WHERE name = 'data_designer');"
        // a deleted preset role comes back whole
        "DELETE FROM roles WHERE name = 'auditor';"));
    ASSERT_TRUE(db_.seed_capabilities_and_roles());
    EXPECT_EQ(value<std::string>("SELECT label FROM capabilities WHERE key = 'datasets.view'"), "View datasets");
    EXPECT_EQ(role_caps("data_analyst"), (Keys{"menu.dashboard", "menu.insights", "menu.research", "research.edit",
                                                "research.read", "research.run"}));
    EXPECT_EQ(role_caps("auditor").size(), 6u);
    const Keys designer = role_caps("data_designer");
    EXPECT_EQ(std::count(designer.begin(), designer.end(), "menu.dashboard"), 0);

    ASSERT_TRUE(c.exec("DELETE FROM role_capabilities WHERE capability_key = 'research.run'"));
    ASSERT_TRUE(db_.seed_capabilities_and_roles());
    EXPECT_EQ(value("SELECT count(*) FROM role_capabilities WHERE capability_key = 'research.run'"), 0);
}

TEST_F(CapabilitiesTest, UserCapabilitiesFollowRolesAndTheCatalogue) {
    const User admin = make_user("admin@x.test", true);
    const User none = make_user("none@x.test");
    const User viewer = make_user("viewer@x.test");
    auto c = conn();
    ASSERT_TRUE(c.exec_batch(
        "INSERT INTO capabilities VALUES ('custom.key', 'Custom', 'action', 't');"
        "INSERT INTO roles (name, label, created_at, updated_at) VALUES ('viewer', 'Viewer', 't', 't');"
        "INSERT INTO role_capabilities SELECT id, 'datasets.view' FROM roles WHERE name = 'viewer';"
        "INSERT INTO role_capabilities SELECT id, 'menu.data' FROM roles WHERE name = 'viewer';"
        "INSERT INTO role_capabilities SELECT id, 'custom.key' FROM roles WHERE name = 'viewer';"));
    grant(viewer, "viewer");

    EXPECT_EQ(*db_.user_capabilities(viewer), (Keys{"datasets.view", "services.use", "tools.run"}));
    EXPECT_EQ(*db_.user_menu_capabilities(viewer), Keys{"menu.data"});
    EXPECT_EQ(*db_.user_capabilities(none), (Keys{"services.use", "tools.run"}));
    EXPECT_EQ(db_.user_menu_capabilities(none)->size(), 15u);
    EXPECT_FALSE(*db_.user_has_capability(viewer, "custom.key"));
    EXPECT_FALSE(*db_.user_has_capability(viewer, "menu.data"));
    EXPECT_TRUE(*db_.user_has_capability(admin, "custom.key"));
    EXPECT_EQ(db_.user_capabilities(admin)->size(), 33u);
    EXPECT_EQ(*db_.user_menu_capabilities(admin),
              (Keys{"menu.agent_v4", "menu.agent_v5", "menu.chat", "menu.commands", "menu.dashboard", "menu.data",
                    "menu.insights", "menu.integrations", "menu.pipelines", "menu.reference_catalogs", "menu.research",
                    "menu.runspaces", "menu.schema", "menu.services", "menu.tools"}));
}

TEST_F(CapabilitiesTest, BackfillGivesMemberOnlyToActiveNonAdministratorsWithoutRoles) {
    const User plain = make_user("plain@x.test");
    const User auditor = make_user("auditor@x.test");
    make_user("admin@x.test", true);
    const User gone = make_user("gone@x.test");
    grant(auditor, "auditor");
    ASSERT_TRUE(conn().exec("UPDATE users SET is_deleted = 1 WHERE id = ?1", gone.id));
    EXPECT_EQ(*db_.backfill_member_role(), 1);
    EXPECT_EQ(value<std::string>("SELECT group_concat(u.email) FROM user_roles ur JOIN users u ON u.id = ur.user_id "
                                 "JOIN roles r ON r.id = ur.role_id WHERE r.name = 'member'"),
              plain.email);
    EXPECT_EQ(*db_.backfill_member_role(), 0);
}

TEST(CapabilityCatalogue, BackfillBeforeSeedingNamesTheMissingStep) {
    testing::TempDir dir;
    auto db = PlatformDb::open(dir.file("p.db"));
    ASSERT_TRUE(db);
    auto r = db->backfill_member_role();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "member role not seeded — call seed_capabilities_and_roles first");
    EXPECT_TRUE(is_menu_capability("menu.data"));
    EXPECT_FALSE(is_menu_capability("MENU.DATA"));
    EXPECT_EQ(find_capability("audit.read")->category, "action");
}

}  // namespace
}  // namespace korvane::api::identity
