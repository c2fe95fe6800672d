// Workspace records: reads, create with a unique name and slug per owner, rename, delete.
#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/db/internal.hpp"

namespace korvane::api::db {

namespace {

Result<std::optional<Workspace>> read_workspace(Connection& c, std::string_view where, std::int64_t a,
                                                std::optional<std::int64_t> b) {
    KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM workspaces WHERE {}", kWorkspaceColumns, where)));
    KV_TRY_VOID(st.bind(1, a));
    if (b) KV_TRY_VOID(st.bind(2, *b));
    return first_row(st, map_workspace_row);
}

Error name_clash(std::string_view name) {
    return Error(ErrorKind::Conflict, fmt::format("you already have a workspace named '{}' — pick a different name", name));
}

}  // namespace

Result<std::optional<Workspace>> Db::workspace_for_owner(std::int64_t owner, std::int64_t workspace_id) const {
    return with([&](Connection& c) { return read_workspace(c, "id = ?1 AND owner_user_id = ?2", workspace_id, owner); });
}

Result<std::optional<Workspace>> Db::workspace_by_id(std::int64_t workspace_id) const {
    return with([&](Connection& c) { return read_workspace(c, "id = ?1", workspace_id, std::nullopt); });
}

Result<std::vector<Workspace>> Db::workspaces_for_owner(std::int64_t owner) const {
    return with([&](Connection& c) -> Result<std::vector<Workspace>> {
        KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM workspaces WHERE owner_user_id = ?1 ORDER BY name, id",
                                              kWorkspaceColumns)));
        KV_TRY_VOID(st.bind(1, owner));
        return collect(st, map_workspace_row);
    });
}

Result<std::vector<Workspace>> Db::owned_workspaces() const {
    return with([&](Connection& c) -> Result<std::vector<Workspace>> {
        KV_TRY(auto st, c.prepare(fmt::format(
                            "SELECT {} FROM workspaces WHERE owner_user_id IS NOT NULL ORDER BY owner_user_id, slug, id",
                            kWorkspaceColumns)));
        return collect(st, map_workspace_row);
    });
}

Result<Workspace> Db::create_workspace(std::int64_t owner, const NewWorkspace& input) const {
    const std::string name(platform::text::trim_unicode_ws(input.name));
    if (name.empty()) return fail(ErrorKind::InvalidInput, "name is required");
    const std::string now = now_text();
    const std::string base = workspace_slug(name);
    KV_TRY(std::int64_t id, transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::int64_t> {
               KV_TRY(auto clash, c.query_value<std::int64_t>(
                                      "SELECT COUNT(*) FROM workspaces WHERE owner_user_id = ?1 AND name = ?2", owner, name));
               if (clash.value_or(0) > 0) return std::unexpected(name_clash(name));
               std::string slug = base;
               for (std::int64_t n = 2;; ++n) {
                   KV_TRY(auto used, c.query_value<std::int64_t>(
                                         "SELECT COUNT(*) FROM workspaces WHERE owner_user_id = ?1 AND slug = ?2", owner,
                                         slug));
                   if (used.value_or(0) == 0) break;
                   slug = fmt::format("{}-{}", base, n);
               }
               KV_TRY_VOID(c.exec("INSERT INTO workspaces (name, description, owner_user_id, slug, storage_subdir, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?5)",
                                  name, input.description, owner, slug, now));
               return c.last_insert_rowid();
           }));
    KV_TRY(auto created, workspace_for_owner(owner, id));
    if (!created) return failf(ErrorKind::Internal, "workspace {} vanished after create", id);
    return std::move(*created);
}

Result<std::optional<Workspace>> Db::update_workspace(std::int64_t owner, std::int64_t workspace_id,
                                                      const WorkspacePatch& patch) const {
    std::optional<std::string> name;
    if (patch.name) {
        name = std::string(platform::text::trim_unicode_ws(*patch.name));
        if (name->empty()) return fail(ErrorKind::InvalidInput, "name must not be empty");
    }
    KV_TRY(bool found, transaction(TxKind::Immediate, [&](Connection& c) -> Result<bool> {
               auto exists = c.query_value<std::int64_t>("SELECT id FROM workspaces WHERE id = ?1 AND owner_user_id = ?2",
                                                         workspace_id, owner);
               if (!exists || !*exists) return false;
               if (!name && !patch.description) return true;
               if (name) {
                   KV_TRY(auto clash, c.query_value<std::int64_t>("SELECT COUNT(*) FROM workspaces WHERE owner_user_id = ?1 "
                                                                  "AND name = ?2 AND id != ?3",
                                                                  owner, *name, workspace_id));
                   if (clash.value_or(0) > 0) return std::unexpected(name_clash(*name));
               }
               // COALESCE keeps a field the patch leaves out; an update never sets the description to NULL.
               KV_TRY_VOID(c.exec("UPDATE workspaces SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
                                  "updated_at = ?3 WHERE id = ?4 AND owner_user_id = ?5",
                                  name, patch.description, now_text(), workspace_id, owner));
               return true;
           }));
    if (!found) return std::optional<Workspace>{};
    return workspace_for_owner(owner, workspace_id);
}

Result<bool> Db::delete_workspace(std::int64_t owner, std::int64_t workspace_id) const {
    return transaction(TxKind::Immediate, [&](Connection& c) -> Result<bool> {
        KV_TRY(auto owned, c.query_value<std::int64_t>("SELECT COUNT(*) FROM workspaces WHERE id = ?1 AND owner_user_id = ?2",
                                                       workspace_id, owner));
        if (owned.value_or(0) == 0) return false;
        // Refused while anything that lives in it remains: deleting the row would orphan them.
        KV_TRY(auto datasets, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets WHERE workspace_id = ?1", workspace_id));
        KV_TRY(auto insights, c.query_value<std::int64_t>("SELECT COUNT(*) FROM insights WHERE workspace_id = ?1", workspace_id));
        KV_TRY(auto chats, c.query_value<std::int64_t>("SELECT COUNT(*) FROM chats WHERE workspace_id = ?1", workspace_id));
        if (datasets.value_or(0) + insights.value_or(0) + chats.value_or(0) > 0) {
            return std::unexpected(
                Error(ErrorKind::Conflict,
                      fmt::format("workspace {} is not empty: it still holds {} datasets, {} insights and {} chats; move "
                                  "or delete them first",
                                  workspace_id, datasets.value_or(0), insights.value_or(0), chats.value_or(0)))
                    .with_code("workspace_not_empty"));
        }
        KV_TRY(bool locations, table_exists(c, "workspace_object_locations"));
        if (locations) {
            KV_TRY_VOID(c.exec("UPDATE workspace_object_locations SET folder_id=NULL WHERE workspace_id=?1", workspace_id));
        }
        KV_TRY(bool folders, table_exists(c, "workspace_folders"));
        if (folders) {
            // Leaves first, pass after pass, until the workspace has no folder left: chains of any depth.
            while (true) {
                KV_TRY(auto removed, c.exec_changes("DELETE FROM workspace_folders WHERE workspace_id=?1 AND NOT EXISTS("
                                                    "SELECT 1 FROM workspace_folders child WHERE "
                                                    "child.parent_id=workspace_folders.id)",
                                                    workspace_id));
                if (removed == 0) break;
            }
            KV_TRY(auto left, c.query_value<std::int64_t>("SELECT COUNT(*) FROM workspace_folders WHERE workspace_id=?1",
                                                          workspace_id));
            if (left.value_or(0) > 0) {
                return failf(ErrorKind::Corruption, "workspace {} has folders in a parent cycle", workspace_id);
            }
        }
        KV_TRY_VOID(c.exec("DELETE FROM workspace_members WHERE workspace_id = ?1", workspace_id));
        KV_TRY(auto deleted, c.exec_changes("DELETE FROM workspaces WHERE id = ?1 AND owner_user_id = ?2", workspace_id, owner));
        return deleted > 0;
    });
}

}  // namespace korvane::api::db
