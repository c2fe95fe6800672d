// Object access resolution: what a user may do with one dataset, and whether they may see or change
// one workspace. Ownership, direct grants, workspace membership and library folders combine; the
// strongest role wins. Nothing is cached.
#include <fmt/format.h>

#include <set>

#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

// One (role, can_export) row, or absent for no row or a role text nobody knows.
Result<std::optional<RoleGrant>> role_row(Connection& c, std::string_view sql, std::optional<std::int64_t> a,
                                          std::int64_t b) {
    KV_TRY(auto st, c.prepare(sql));
    KV_TRY_VOID(st.bind_all(a, b));
    KV_TRY(bool row, st.step());
    if (!row || st.is_null(0)) return std::optional<RoleGrant>{};
    auto role = parse_object_role(st.text(0));
    if (!role) return std::optional<RoleGrant>{};
    return std::optional<RoleGrant>(RoleGrant{*role, st.int64(1) != 0});
}

constexpr int kMaxFolderDepth = 32;

}  // namespace

Result<std::optional<RoleGrant>> dataset_folder_access_on(Connection& c, std::int64_t user_id, std::int64_t dataset_id) {
    KV_TRY(bool library, table_exists(c, "workspace_object_locations"));
    if (!library) return std::optional<RoleGrant>{};
    std::int64_t workspace_id = 0;
    std::optional<std::int64_t> folder_id;
    {
        KV_TRY(auto st, c.prepare("SELECT l.workspace_id,l.folder_id FROM workspace_object_locations l JOIN datasets d ON "
                                  "CAST(d.id AS TEXT)=l.object_id AND d.workspace_id=l.workspace_id JOIN workspaces w ON "
                                  "w.id=d.workspace_id AND w.owner_user_id=d.owner_user_id WHERE l.object_kind='dataset' "
                                  "AND l.origin_service_id=0 AND d.id=?1"));
        KV_TRY_VOID(st.bind(1, dataset_id));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<RoleGrant>{};
        workspace_id = st.int64(0);
        folder_id = st.opt_int64(1);
    }
    RoleGrantMax max;
    KV_TRY(auto member, role_row(c, "SELECT role,can_export FROM workspace_members WHERE workspace_id=?1 AND "
                                    "member_user_id=?2",
                                 workspace_id, user_id));
    max.add(member);
    std::set<std::int64_t> seen;
    while (folder_id) {
        if (!seen.insert(*folder_id).second || static_cast<int>(seen.size()) > kMaxFolderDepth) {
            return fail(ErrorKind::Corruption, "folder_cycle");
        }
        KV_TRY(auto grant, role_row(c, "SELECT role,can_export FROM folder_grants WHERE folder_id=?1 AND grantee_user_id=?2",
                                    folder_id, user_id));
        max.add(grant);
        KV_TRY(auto parent, c.query_value<std::int64_t>(
                                "SELECT parent_id FROM workspace_folders WHERE id=?1 AND workspace_id=?2", *folder_id,
                                workspace_id));
        folder_id = parent;
    }
    return max.best;
}

Result<std::optional<DatasetAccess>> dataset_access_on(Connection& c, std::int64_t user_id, std::int64_t dataset_id) {
    std::optional<std::int64_t> owner;
    std::optional<std::int64_t> workspace_id;
    {
        KV_TRY(auto st, c.prepare("SELECT owner_user_id, workspace_id FROM datasets WHERE id=?1"));
        KV_TRY_VOID(st.bind(1, dataset_id));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<DatasetAccess>{};
        owner = st.opt_int64(0);
        workspace_id = st.opt_int64(1);
    }
    // A dataset without an owner is visible to nobody.
    if (!owner) return std::optional<DatasetAccess>{};

    bool connector_managed = false;
    KV_TRY(bool has_modules, table_exists(c, "wb_modules"));
    if (has_modules) {
        KV_TRY(auto managed, c.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM wb_modules WHERE dataset_id=?1)",
                                                         dataset_id));
        connector_managed = managed.value_or(0) != 0;
    }

    DatasetAccess access;
    access.storage_owner_user_id = *owner;
    if (*owner == user_id) {
        access.is_owner = true;
        access.caps = owner_capability_names(connector_managed);
        return std::optional<DatasetAccess>(std::move(access));
    }

    RoleGrantMax max;
    KV_TRY(auto grant, role_row(c, "SELECT role, can_export FROM dataset_grants WHERE dataset_id=?1 AND grantee_user_id=?2",
                                dataset_id, user_id));
    max.add(grant);
    KV_TRY(auto member, role_row(c, "SELECT role, can_export FROM workspace_members WHERE workspace_id=?1 AND "
                                    "member_user_id=?2",
                                 workspace_id, user_id));
    max.add(member);
    KV_TRY(auto folder, dataset_folder_access_on(c, user_id, dataset_id));
    max.add(folder);
    if (!max.best) return std::optional<DatasetAccess>{};

    const RoleGrant effective = *max.best;
    if (effective.role != ObjectRole::Admin) {
        KV_TRY(auto limits, dataset_user_limits_on(c, dataset_id, user_id));
        access.hidden_column_ids = std::move(limits.hidden_column_ids);
        if (limits.edit_mode == DatasetEditMode::Scoped) {
            access.edit_scope =
                DatasetEditScope{limits.dataset_generation, std::move(limits.edit_row_ids), std::move(limits.edit_column_ids)};
        }
        if (!limits.mask_rules.empty()) {
            access.display_mask = DatasetDisplayMask{limits.mask_dataset_generation, std::move(limits.mask_rules)};
        }
    }
    access.caps = drop_connector_caps(dataset_access_capabilities(effective.role, effective.can_export), connector_managed);
    return std::optional<DatasetAccess>(std::move(access));
}

Result<std::optional<WorkspaceAccess>> workspace_role_of(Connection& c, std::int64_t user_id, std::int64_t workspace_id) {
    KV_TRY(auto st, c.prepare("SELECT w.owner_user_id, m.role, m.can_export FROM workspaces w LEFT JOIN workspace_members m "
                              "ON m.workspace_id=w.id AND m.member_user_id=?2 WHERE w.id=?1 AND w.archived_at IS NULL"));
    KV_TRY_VOID(st.bind_all(workspace_id, user_id));
    KV_TRY(bool row, st.step());
    if (!row || st.is_null(0)) return std::optional<WorkspaceAccess>{};
    const std::int64_t owner = st.int64(0);
    if (owner == user_id) return std::optional<WorkspaceAccess>(WorkspaceAccess{owner, true, true});
    if (st.is_null(1)) return std::optional<WorkspaceAccess>{};
    auto role = parse_object_role(st.text(1));
    if (!role) return std::optional<WorkspaceAccess>{};
    const bool row_export = !st.is_null(2) && st.int64(2) != 0;
    switch (*role) {
        case ObjectRole::Viewer: return std::optional<WorkspaceAccess>(WorkspaceAccess{owner, false, row_export});
        case ObjectRole::Editor: return std::optional<WorkspaceAccess>(WorkspaceAccess{owner, true, row_export});
        case ObjectRole::Admin: return std::optional<WorkspaceAccess>(WorkspaceAccess{owner, true, true});
    }
    return std::optional<WorkspaceAccess>{};
}

Result<bool> Db::workspace_visible_to(std::int64_t user_id, std::int64_t workspace_id) const {
    KV_TRY(auto workspace, workspace_by_id(workspace_id));
    if (!workspace || workspace->archived_at) return false;
    if (workspace->owner_user_id == user_id) return true;
    KV_TRY(auto member, workspace_member_role(workspace_id, user_id));
    return member.has_value();
}

}  // namespace korvane::api::db
