#include "services/api/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "services/api/identity/test_support.hpp"
#include "services/api/workspace_paths.hpp"

namespace korvane::api {
namespace {

using identity::testing::TempDir;

ApiArgs settings_in(const TempDir& dir) {
    ApiArgs a;
    a.db_path = (dir.path() / ".korvane" / "korvane.db").string();
    a.platform_db_path = (dir.path() / ".korvane" / "platform.db").string();
    a.workspaces_root = (dir.path() / "workspaces").string();
    return a;
}

std::vector<std::string> builtin_role_caps(const ApiState& s) {
    auto roles = s.platform_db->roles_of_user(s.builtin_user->id);
    EXPECT_TRUE(roles) << roles.error().chain_text();
    if (!roles || roles->size() != 1) {
        ADD_FAILURE() << "the built-in user should hold exactly one role";
        return {};
    }
    return (*roles)[0].capabilities;
}

bool has(const std::vector<std::string>& v, std::string_view k) { return std::find(v.begin(), v.end(), k) != v.end(); }

TEST(ApiStateBuild, BuiltinUserWorkspaceAndRoleAcrossStarts) {
    TempDir dir;
    auto settings = settings_in(dir);
    std::int64_t builtin_id = 0;
    {
        auto s = ApiState::build(settings);
        ASSERT_TRUE(s) << s.error().chain_text();
        builtin_id = (*s)->builtin_user->id;
        auto caps = builtin_role_caps(**s);
        for (const char* k : {"menu.dashboard", "menu.data", "menu.chat", "services.view", "research.run", "tools.run"})
            EXPECT_TRUE(has(caps, k)) << k;
        EXPECT_FALSE(has(caps, "users.manage"));
        auto ws = (*s)->db->workspaces_for_owner(builtin_id);
        ASSERT_TRUE(ws);
        ASSERT_EQ(ws->size(), 1u);
        EXPECT_EQ((*ws)[0].name, "Default");
        auto dirs = workspace_dir_with_outputs(settings.workspaces_root, builtin_id, (*ws)[0].slug);
        EXPECT_TRUE(std::filesystem::is_directory(dirs.outputs)) << dirs.outputs;
        EXPECT_GE((*s)->query_memory_mb, 256u);
    }
    // A second start renames the built-in user, narrows its menus and makes no second workspace.
    settings.default_user = "Front desk";
    settings.menu_caps = {"menu.data"};
    auto s = ApiState::build(settings);
    ASSERT_TRUE(s) << s.error().chain_text();
    EXPECT_EQ((*s)->builtin_user->id, builtin_id);
    EXPECT_EQ((*s)->builtin_user->display_name, "Front desk");
    auto caps = builtin_role_caps(**s);
    EXPECT_TRUE(has(caps, "menu.data"));
    EXPECT_FALSE(has(caps, "menu.chat"));
    EXPECT_TRUE(has(caps, "services.view"));
    auto ws = (*s)->db->workspaces_for_owner(builtin_id);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->size(), 1u);
}

TEST(ApiStateBuild, ResearchTempDiskBudget) {
    constexpr std::uint64_t mib = 1024 * 1024;
    struct Case {
        std::optional<std::uint64_t> free_bytes;
        std::uint64_t configured;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {10240 * mib, 8704, 8704},
        {4096 * mib, 8704, 3584},
        {300 * mib, 8704, 0},
        {std::nullopt, 8704, 8704},
        {std::nullopt, std::numeric_limits<std::uint64_t>::max(), (std::uint64_t{1} << 61) - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(research_temp_disk_budget(c.free_bytes, c.configured), c.expected)
            << (c.free_bytes ? *c.free_bytes / mib : 0) << " MiB free";
}

}  // namespace
}  // namespace korvane::api
