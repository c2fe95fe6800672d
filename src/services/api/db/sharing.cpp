// Workspace members and dataset grants: writes checked against the granter's rights in the same
// transaction, role reads, removals, lists and the sharing summary.
#include <fmt/format.h>

#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

Result<std::optional<RoleGrant>> read_role(Connection& c, std::string_view sql, std::int64_t a, std::int64_t b) {
    KV_TRY(auto st, c.prepare(sql));
    KV_TRY_VOID(st.bind_all(a, b));
    KV_TRY(bool row, st.step());
    if (!row || st.is_null(0)) return std::optional<RoleGrant>{};
    auto role = parse_object_role(st.text(0));
    if (!role) return std::optional<RoleGrant>{};
    return std::optional<RoleGrant>(RoleGrant{*role, st.int64(1) != 0});
}

Result<std::vector<std::int64_t>> id_list(Connection& c, std::string_view sql, std::int64_t user_id) {
    KV_TRY(auto st, c.prepare(sql));
    KV_TRY_VOID(st.bind(1, user_id));
    return collect(st, [](const Statement& s) -> Result<std::int64_t> { return s.int64(0); });
}

// Shared reading of grant and member rows; a role text nobody knows drops the row.
template <class Row>
Result<std::vector<Row>> share_rows(Connection& c, std::string_view sql, std::int64_t id) {
    KV_TRY(auto st, c.prepare(sql));
    KV_TRY_VOID(st.bind(1, id));
    std::vector<Row> out;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return out;
        KV_TRY_VOID(require_columns(st, {0, 1, 2, 3, 5}));
        auto role = parse_object_role(st.text(2));
        if (!role) continue;
        out.push_back(Row{st.int64(0), st.int64(1), *role, st.int64(3) != 0, st.opt_int64(4), parse_timestamp(st.text(5))});
    }
}

}  // namespace

Result<ShareWrite> Db::upsert_workspace_member(std::int64_t workspace_id, std::int64_t member_user_id, ObjectRole role,
                                               bool can_export, const Granter& granter) const {
    const std::string now = now_text();
    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<ShareWrite> {
        KV_TRY(auto owner_row, c.query_value<std::int64_t>("SELECT COALESCE(owner_user_id, -1) FROM workspaces WHERE id = ?1",
                                                           workspace_id));
        if (!owner_row) return ShareWrite::NotFound;
        if (!granter.is_admin && *owner_row != granter.user_id) {
            KV_TRY(auto own_role, read_role(c, "SELECT role, can_export FROM workspace_members WHERE workspace_id = ?1 AND "
                                               "member_user_id = ?2",
                                            workspace_id, granter.user_id));
            if (!own_role || own_role->role != ObjectRole::Admin) return ShareWrite::NotPermitted;
        }
        KV_TRY_VOID(c.exec("INSERT INTO workspace_members (workspace_id, member_user_id, role, can_export, granted_by, "
                           "granted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(workspace_id, member_user_id) DO UPDATE "
                           "SET role = excluded.role, can_export = excluded.can_export, granted_by = excluded.granted_by, "
                           "granted_at = excluded.granted_at",
                           workspace_id, member_user_id, object_role_text(role), can_export, granter.user_id, now));
        return ShareWrite::Written;
    });
}

Result<ShareWrite> Db::upsert_dataset_grant(std::int64_t dataset_id, std::int64_t grantee_user_id, ObjectRole role,
                                            bool can_export, const Granter& granter) const {
    const std::string now = now_text();
    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<ShareWrite> {
        KV_TRY(auto exists, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets WHERE id = ?1", dataset_id));
        if (exists.value_or(0) == 0) return ShareWrite::NotFound;
        if (!granter.is_admin) {
            // Owner, or an admin of the dataset through a grant, its workspace or its library folder.
            KV_TRY(auto access, dataset_access_on(c, granter.user_id, dataset_id));
            if (!access || !access->has("datasets.share")) return ShareWrite::NotPermitted;
        }
        KV_TRY_VOID(c.exec("INSERT INTO dataset_grants (dataset_id, grantee_user_id, role, can_export, granted_by, "
                           "granted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(dataset_id, grantee_user_id) DO UPDATE "
                           "SET role = excluded.role, can_export = excluded.can_export, granted_by = excluded.granted_by, "
                           "granted_at = excluded.granted_at",
                           dataset_id, grantee_user_id, object_role_text(role), can_export, granter.user_id, now));
        return ShareWrite::Written;
    });
}

Result<std::optional<RoleGrant>> Db::workspace_member_role(std::int64_t workspace_id, std::int64_t member_user_id) const {
    return with([&](Connection& c) {
        return read_role(c, "SELECT role, can_export FROM workspace_members WHERE workspace_id = ?1 AND member_user_id = ?2",
                         workspace_id, member_user_id);
    });
}

Result<bool> Db::remove_workspace_member(std::int64_t workspace_id, std::int64_t member_user_id) const {
    return with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM workspace_members WHERE workspace_id = ?1 AND member_user_id = ?2",
                                      workspace_id, member_user_id));
        return n > 0;
    });
}

Result<std::vector<std::int64_t>> Db::member_workspace_ids(std::int64_t user_id) const {
    return with([&](Connection& c) {
        return id_list(c, "SELECT workspace_id FROM workspace_members WHERE member_user_id = ?1", user_id);
    });
}

Result<std::optional<RoleGrant>> Db::dataset_grant_for(std::int64_t dataset_id, std::int64_t grantee_user_id) const {
    return with([&](Connection& c) {
        return read_role(c, "SELECT role, can_export FROM dataset_grants WHERE dataset_id = ?1 AND grantee_user_id = ?2",
                         dataset_id, grantee_user_id);
    });
}

Result<bool> Db::revoke_dataset_grant(std::int64_t dataset_id, std::int64_t grantee_user_id) const {
    return with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM dataset_grants WHERE dataset_id = ?1 AND grantee_user_id = ?2", dataset_id,
                                      grantee_user_id));
        return n > 0;
    });
}

Result<std::vector<std::int64_t>> Db::granted_dataset_ids(std::int64_t user_id) const {
    return with([&](Connection& c) {
        return id_list(c, "SELECT dataset_id FROM dataset_grants WHERE grantee_user_id = ?1", user_id);
    });
}

Result<std::vector<DatasetGrant>> Db::dataset_grants(std::int64_t dataset_id) const {
    return with([&](Connection& c) {
        return share_rows<DatasetGrant>(c, "SELECT dataset_id, grantee_user_id, role, can_export, granted_by, granted_at "
                                           "FROM dataset_grants WHERE dataset_id = ?1 ORDER BY grantee_user_id",
                                        dataset_id);
    });
}

Result<std::vector<WorkspaceMember>> Db::workspace_members(std::int64_t workspace_id) const {
    return with([&](Connection& c) {
        return share_rows<WorkspaceMember>(c, "SELECT workspace_id, member_user_id, role, can_export, granted_by, granted_at "
                                              "FROM workspace_members WHERE workspace_id = ?1 ORDER BY member_user_id",
                                           workspace_id);
    });
}

Result<SharedSummary> Db::shared_summary(std::int64_t user_id) const {
    return with([&](Connection& c) -> Result<SharedSummary> {
        SharedSummary s;
        KV_TRY(auto datasets, c.query_value<std::int64_t>("SELECT COUNT(DISTINCT g.dataset_id) FROM dataset_grants g INNER JOIN "
                                                          "datasets d ON d.id = g.dataset_id WHERE g.grantee_user_id = ?1",
                                                          user_id));
        KV_TRY(auto workspaces, c.query_value<std::int64_t>(
                                    "SELECT COUNT(DISTINCT m.workspace_id) FROM workspace_members m INNER JOIN workspaces w "
                                    "ON w.id = m.workspace_id WHERE m.member_user_id = ?1",
                                    user_id));
        KV_TRY(s.latest_granted_at,
               c.query_value<std::string>(
                   "SELECT MAX(granted_at) FROM ( SELECT g.granted_at FROM dataset_grants g INNER JOIN datasets d ON d.id = "
                   "g.dataset_id WHERE g.grantee_user_id = ?1 UNION ALL SELECT m.granted_at FROM workspace_members m "
                   "INNER JOIN workspaces w ON w.id = m.workspace_id WHERE m.member_user_id = ?1)",
                   user_id));
        s.datasets = datasets.value_or(0);
        s.workspaces = workspaces.value_or(0);
        return s;
    });
}

}  // namespace korvane::api::db
