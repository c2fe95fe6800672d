// Directory groups and the visibility rule of the people directory.
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

namespace {

constexpr std::string_view kGroupSelect =
    "SELECT g.id, g.name, g.description, g.is_system, g.members_visible, COUNT(u.id), g.created_at, g.updated_at "
    "FROM user_groups g LEFT JOIN user_group_members m ON m.group_id=g.id "
    "LEFT JOIN users u ON u.id=m.user_id AND u.is_deleted=0 ";

UserGroup group_from_row(const Statement& st, Instant stamp) {
    UserGroup g;
    g.id = st.int64(0);
    g.name = st.text(1);
    g.description = st.opt_text(2);
    g.is_system = st.int64(3) != 0;
    g.members_visible = st.int64(4) != 0;
    g.member_count = st.int64(5);
    g.created_at = read_time(st.text(6), stamp);
    g.updated_at = read_time(st.text(7), stamp);
    return g;
}

Result<std::optional<UserGroup>> group_by_id_on(Connection& c, std::int64_t id, Instant stamp) {
    KV_TRY(auto st, c.prepare(std::string(kGroupSelect) + "WHERE g.id=?1 GROUP BY g.id"));
    KV_TRY_VOID(st.bind(1, id));
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<UserGroup>{};
    return std::optional<UserGroup>(group_from_row(st, stamp));
}

}  // namespace

Result<std::vector<UserGroup>> PlatformDb::list_user_groups() const {
    const Instant read_at = now();
    return store_.with([&](Connection& c) -> Result<std::vector<UserGroup>> {
        KV_TRY(auto st, c.prepare(std::string(kGroupSelect) +
                                  "GROUP BY g.id ORDER BY g.is_system DESC, lower(g.name), g.id"));
        std::vector<UserGroup> out;
        for (;;) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            out.push_back(group_from_row(st, read_at));
        }
        return out;
    });
}

Result<UserGroup> PlatformDb::create_user_group(std::string_view name, const std::optional<std::string>& description,
                                                bool members_visible) const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    const std::string trimmed_name = detail::trimmed(name);
    return store_.with([&](Connection& c) -> Result<UserGroup> {
        KV_TRY_VOID(c.exec("INSERT INTO user_groups (name, description, is_system, members_visible, created_at, "
                           "updated_at) VALUES (?1, ?2, 0, ?3, ?4, ?4)",
                           trimmed_name, description, members_visible, stamp));
        KV_TRY(auto g, group_by_id_on(c, c.last_insert_rowid(), at));
        if (!g) return fail(ErrorKind::Internal, "group just inserted exists");
        return *g;
    });
}

Result<GroupDeleteOutcome> PlatformDb::delete_user_group(std::int64_t group_id) const {
    return store_.with([&](Connection& c) -> Result<GroupDeleteOutcome> {
        KV_TRY(auto sys, c.query_value<std::int64_t>("SELECT is_system != 0 FROM user_groups WHERE id=?1", group_id));
        if (!sys) return GroupDeleteOutcome::NotFound;
        if (*sys != 0) return GroupDeleteOutcome::SystemGroup;
        KV_TRY_VOID(c.exec("DELETE FROM user_groups WHERE id=?1", group_id));
        return GroupDeleteOutcome::Deleted;
    });
}

Result<std::optional<UserGroup>> PlatformDb::set_user_group_members_visible(std::int64_t group_id,
                                                                            bool members_visible) const {
    const std::string stamp = stored_time(now());
    return store_.with([&](Connection& c) -> Result<std::optional<UserGroup>> {
        KV_TRY(auto n, c.exec_changes("UPDATE user_groups SET members_visible=?1, updated_at=?2 WHERE id=?3",
                                      members_visible, stamp, group_id));
        if (n == 0) return std::optional<UserGroup>{};
        return group_by_id_on(c, group_id, now());
    });
}

Result<GroupMemberAddOutcome> PlatformDb::add_user_group_member(std::int64_t user_id, std::int64_t group_id,
                                                                std::int64_t acting_user_id) const {
    const std::string stamp = stored_time(now());
    return store_.with([&](Connection& c) -> Result<GroupMemberAddOutcome> {
        KV_TRY(auto user, c.query_value<std::int64_t>("SELECT 1 FROM users WHERE id=?1 AND is_deleted=0", user_id));
        if (!user) return GroupMemberAddOutcome::UserNotFound;
        KV_TRY(auto group, c.query_value<std::int64_t>("SELECT 1 FROM user_groups WHERE id=?1", group_id));
        if (!group) return GroupMemberAddOutcome::GroupNotFound;
        KV_TRY_VOID(c.exec("INSERT OR IGNORE INTO user_group_members (group_id, user_id, added_by, added_at) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           group_id, user_id, acting_user_id, stamp));
        return GroupMemberAddOutcome::Added;
    });
}

Result<bool> PlatformDb::remove_user_group_member(std::int64_t user_id, std::int64_t group_id) const {
    return store_.with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM user_group_members WHERE group_id=?1 AND user_id=?2", group_id,
                                      user_id));
        return n > 0;
    });
}

Result<std::vector<UserDirectoryEntry>> PlatformDb::user_directory(std::int64_t viewer_id, bool see_all) const {
    return store_.with([&](Connection& c) -> Result<std::vector<UserDirectoryEntry>> {
        KV_TRY(auto users, c.prepare(
                               "SELECT u.id, u.email, u.display_name FROM users u WHERE u.is_deleted=0 AND u.id<>?1 "
                               "AND ( ?2=1 OR EXISTS ( SELECT 1 FROM user_group_members mine "
                               "JOIN user_group_members peer ON peer.group_id=mine.group_id "
                               "JOIN user_groups visible_group ON visible_group.id=mine.group_id "
                               "AND visible_group.members_visible=1 "
                               "WHERE mine.user_id=?1 AND peer.user_id=u.id ) ) "
                               "ORDER BY lower(COALESCE(u.display_name, u.email)), lower(u.email), u.id"));
        KV_TRY_VOID(users.bind_all(viewer_id, see_all));
        std::vector<UserDirectoryEntry> out;
        for (;;) {
            KV_TRY(bool row, users.step());
            if (!row) break;
            out.push_back(UserDirectoryEntry{users.int64(0), users.text(1), users.opt_text(2), {}});
        }
        KV_TRY(auto groups, c.prepare("SELECT g.id, g.name FROM user_groups g "
                                      "JOIN user_group_members m ON m.group_id=g.id "
                                      "WHERE m.user_id=?1 AND g.members_visible=1 "
                                      "ORDER BY g.is_system DESC, lower(g.name), g.id"));
        for (auto& entry : out) {
            KV_TRY_VOID(groups.reset());
            KV_TRY_VOID(groups.bind(1, entry.id));
            for (;;) {
                KV_TRY(bool row, groups.step());
                if (!row) break;
                entry.groups.push_back(UserDirectoryGroup{groups.int64(0), groups.text(1)});
            }
        }
        return out;
    });
}

}  // namespace korvane::api::identity
