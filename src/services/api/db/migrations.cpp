// Start-up migrations that bring files of the dataset-group era to the workspace layout. Each finds by
// itself whether anything is left to do, and each runs in one transaction.
#include <fmt/format.h>

#include <set>
#include <tuple>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/time/time.hpp"
#include "services/api/db/db.hpp"

namespace korvane::api::db {
namespace {

using Violation = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;

Result<std::set<Violation>> foreign_key_violations(Connection& c) {
    std::set<Violation> out;
    KV_TRY(auto st, c.prepare("PRAGMA foreign_key_check"));
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return out;
        out.emplace(st.text(0), st.int64(1), st.text(2), st.int64(3));
    }
}

// Runs a table rebuild with foreign keys off inside one transaction: with them on, DROP TABLE would
// first delete the rows and cascade into every referencing table (limits, plans, folders). Before
// committing, the references are checked; a rebuild that left a new dangling reference rolls back.
// Legacy ALTER mode keeps RENAME from re-checking triggers of other stores that name the table while
// it is briefly gone.
template <class F>
Status rebuild_with_foreign_keys_off(Connection& c, TxKind kind, F&& body) {
    KV_TRY_VOID(c.exec_batch("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON"));
    auto run = [&]() -> Status {
        KV_TRY(auto tx, Transaction::begin(c, kind));
        KV_TRY(auto before, foreign_key_violations(c));
        KV_TRY_VOID(body());
        KV_TRY(auto after, foreign_key_violations(c));
        for (const auto& v : after) {
            if (!before.contains(v)) {
                return failf(ErrorKind::Corruption, "foreign key check failed after table rebuild: {} row {} refers to "
                                                    "a missing {} row",
                             std::get<0>(v), std::get<1>(v), std::get<2>(v));
            }
        }
        return commit_transaction(tx);
    };
    Status result = run();
    Status restored = c.exec_batch("PRAGMA legacy_alter_table = OFF; PRAGMA foreign_keys = ON");
    if (!result) return result;
    return restored;
}

Result<std::string> stored_table_sql(Connection& c, std::string_view table) {
    KV_TRY(auto sql, c.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", table));
    if (!sql) return failf(ErrorKind::NotFound, "no stored schema for table {}", table);
    return *sql;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool in_space = false;
    for (char ch : s) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
            in_space = true;
            continue;
        }
        if (in_space) out.push_back(' ');
        in_space = false;
        out.push_back(ch);
    }
    if (in_space) out.push_back(' ');
    return out;
}

Result<std::int64_t> count_rows(Connection& c, std::string_view sql) {
    KV_TRY(auto n, c.query_value<std::int64_t>(sql));
    return n.value_or(0);
}

constexpr std::string_view kWorkspacesRebuild = R"sql(
CREATE TABLE workspaces_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    owner_user_id INTEGER,
    slug TEXT,
    storage_subdir TEXT,
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO workspaces_new (id, name, description, owner_user_id, slug, storage_subdir, archived_at, created_at, updated_at)
    SELECT id, name, description, owner_user_id, slug, storage_subdir, archived_at, created_at, updated_at FROM workspaces;
DROP TABLE workspaces;
ALTER TABLE workspaces_new RENAME TO workspaces;
CREATE INDEX IF NOT EXISTS ix_workspaces_owner ON workspaces (owner_user_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_workspaces_owner_slug ON workspaces (owner_user_id, slug);
CREATE UNIQUE INDEX IF NOT EXISTS ux_workspaces_owner_name ON workspaces (owner_user_id, name);
)sql";

constexpr std::string_view kDatasetsRebuild = R"sql(
CREATE TABLE datasets_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    format TEXT NOT NULL DEFAULT 'parquet',
    notes TEXT,
    workspace_id INTEGER,
    created_at TEXT NOT NULL,
    owner_user_id INTEGER,
    parent_dataset_id INTEGER,
    fork_seq INTEGER,
    origin_json TEXT
);
INSERT INTO datasets_new (id, name, path, format, notes, workspace_id, created_at, owner_user_id, parent_dataset_id,
                          fork_seq, origin_json)
    SELECT id, name, path, format, notes, workspace_id, created_at, owner_user_id, parent_dataset_id, fork_seq,
           origin_json FROM datasets;
DROP TABLE datasets;
ALTER TABLE datasets_new RENAME TO datasets;
CREATE INDEX IF NOT EXISTS ix_datasets_created_at ON datasets (created_at);
CREATE INDEX IF NOT EXISTS ix_datasets_owner ON datasets (owner_user_id);
CREATE INDEX IF NOT EXISTS ix_datasets_workspace_id ON datasets (workspace_id);
)sql";

}  // namespace

Status Db::migrate() const {
    KV_TRY_VOID(with_context(migrate_dataset_groups_to_workspaces(), "migrate dataset groups to workspaces"));
    KV_TRY_VOID(with_context(drop_dataset_groups(), "drop dataset groups"));
    KV_TRY_VOID(with_context(migrate_pin_datasets_and_insights_to_workspace_v1(), "pin datasets to workspaces"));
    KV_TRY_VOID(with_context(migrate_dataset_names_per_owner_v1(), "make dataset names unique per owner"));
    return with_context(migrate_library_schema(), "migrate library schema");
}

Status Db::migrate_dataset_groups_to_workspaces() const {
    std::size_t pair_count = 0;
    KV_TRY_VOID(transaction(TxKind::Immediate, [&](Connection& c) -> Status {
        KV_TRY(bool has_group, table_has_column(c, "datasets", "group_name"));
        if (!has_group) return {};
        std::vector<std::pair<std::int64_t, std::string>> pairs;
        {
            KV_TRY(auto st, c.prepare("SELECT DISTINCT owner_user_id, group_name FROM datasets WHERE owner_user_id IS "
                                      "NOT NULL"));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                if (st.is_null(1)) continue;
                pairs.emplace_back(st.int64(0), st.text(1));
            }
        }
        const std::string now = platform::time::stored(platform::time::now());
        for (const auto& [owner, group] : pairs) {
            const std::string name = group.empty() ? "Default" : group;
            KV_TRY(auto found, c.query_value<std::int64_t>(
                                   "SELECT id FROM workspaces WHERE owner_user_id = ?1 AND name = ?2", owner, name));
            std::int64_t workspace_id = 0;
            if (found) {
                workspace_id = *found;
            } else {
                const std::string base = workspace_slug(name);
                std::string slug = base;
                for (int n = 2;; ++n) {
                    KV_TRY(auto taken, c.query_value<std::int64_t>(
                                           "SELECT COUNT(*) FROM workspaces WHERE owner_user_id = ?1 AND slug = ?2",
                                           owner, slug));
                    if (taken.value_or(0) == 0) break;
                    slug = fmt::format("{}-{}", base, n);
                }
                const std::string description =
                    group.empty() ? std::string("Auto-created from datasets without a group label")
                                  : fmt::format("Auto-created from dataset group '{}'", group);
                KV_TRY_VOID(c.exec("INSERT INTO workspaces (name, description, owner_user_id, slug, storage_subdir, "
                                   "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?5)",
                                   name, description, owner, slug, now));
                workspace_id = last_insert_rowid(c);
            }
            KV_TRY_VOID(c.exec("INSERT OR IGNORE INTO workspace_datasets (workspace_id, dataset_id, added_at) SELECT "
                               "?1, id, ?2 FROM datasets WHERE owner_user_id = ?3 AND group_name = ?4",
                               workspace_id, now, owner, group));
        }
        KV_TRY(bool chat_groups, table_has_column(c, "chats", "dataset_group"));
        if (chat_groups) {
            KV_TRY_VOID(c.exec_batch(
                "UPDATE chats SET workspace_id = (SELECT id FROM workspaces WHERE workspaces.owner_user_id = "
                "chats.owner_user_id AND workspaces.name = COALESCE(NULLIF(chats.dataset_group, ''), 'Default')) "
                "WHERE workspace_id IS NULL AND owner_user_id IS NOT NULL"));
        }
        pair_count = pairs.size();
        return {};
    }));
    if (pair_count > 0) {
        logging::info(kLogTarget, "migrated dataset groups into per-user workspaces", {{"pair_count", pair_count}});
    }
    return {};
}

Status Db::drop_dataset_groups() const {
    bool rebuilt = false;
    KV_TRY_VOID(with([&](Connection& c) -> Status {
        return rebuild_with_foreign_keys_off(c, TxKind::Immediate, [&]() -> Status {
            KV_TRY_VOID(c.exec_batch("DROP INDEX IF EXISTS ix_datasets_group_name;"
                                     "DROP INDEX IF EXISTS ix_chats_dataset_group;"));
            KV_TRY(bool ds_group, table_has_column(c, "datasets", "group_name"));
            if (ds_group) KV_TRY_VOID(c.exec_batch("ALTER TABLE datasets DROP COLUMN group_name"));
            KV_TRY(bool chat_group, table_has_column(c, "chats", "dataset_group"));
            if (chat_group) KV_TRY_VOID(c.exec_batch("ALTER TABLE chats DROP COLUMN dataset_group"));
            KV_TRY_VOID(c.exec_batch("DROP TABLE IF EXISTS workspace_groups;"
                                     "DROP TABLE IF EXISTS dataset_group_members;"
                                     "DROP TABLE IF EXISTS dataset_groups;"));

            // Rebuilds run in a transaction here, so a staging table can only be left by an earlier
            // program that rebuilt without one: when it holds the rows the live table lost, take it.
            KV_TRY(bool staged, table_exists(c, "workspaces_new"));
            if (staged) {
                KV_TRY(auto staged_rows, count_rows(c, "SELECT COUNT(*) FROM workspaces_new"));
                KV_TRY(auto live_rows, count_rows(c, "SELECT COUNT(*) FROM workspaces"));
                if (staged_rows > 0 && live_rows == 0) {
                    KV_TRY_VOID(c.exec_batch("DROP TABLE workspaces; ALTER TABLE workspaces_new RENAME TO workspaces"));
                    logging::warn(kLogTarget, "recovered workspaces table from a stranded migration staging table",
                                  {{"rows", staged_rows}});
                } else {
                    KV_TRY_VOID(c.exec_batch("DROP TABLE workspaces_new"));
                }
            }

            KV_TRY(auto sql, stored_table_sql(c, "workspaces"));
            const std::string upper = upper_ascii(sql);
            if (upper.find("NAME") != std::string::npos && upper.find("UNIQUE") != std::string::npos &&
                sql.find("name TEXT NOT NULL UNIQUE") != std::string::npos) {
                KV_TRY_VOID(c.exec_batch(kWorkspacesRebuild));
                rebuilt = true;
            }
            return c.exec_batch("CREATE UNIQUE INDEX IF NOT EXISTS ux_workspaces_owner_name ON workspaces "
                                "(owner_user_id, name)");
        });
    }));
    if (rebuilt) logging::info(kLogTarget, "rebuilt workspaces table to drop column-level name UNIQUE");
    return {};
}

Status Db::migrate_pin_datasets_and_insights_to_workspace_v1() const {
    return transaction(TxKind::Immediate, [](Connection& c) -> Status {
        KV_TRY_VOID(add_column_if_missing(c, "datasets", "workspace_id",
                                          "ALTER TABLE datasets ADD COLUMN workspace_id INTEGER"));
        KV_TRY_VOID(add_column_if_missing(c, "insights", "workspace_id",
                                          "ALTER TABLE insights ADD COLUMN workspace_id INTEGER"));
        KV_TRY(bool junction, table_exists(c, "workspace_datasets"));
        if (junction) {
            KV_TRY_VOID(c.exec_batch(
                "UPDATE datasets SET workspace_id = (SELECT wd.workspace_id FROM workspace_datasets wd WHERE "
                "wd.dataset_id = datasets.id ORDER BY COALESCE(wd.added_at, '') ASC, wd.workspace_id ASC LIMIT 1) "
                "WHERE workspace_id IS NULL"));
        }
        KV_TRY_VOID(c.exec_batch(
            "UPDATE insights SET workspace_id = (SELECT d.workspace_id FROM datasets d WHERE d.id = "
            "insights.dataset_id) WHERE workspace_id IS NULL AND dataset_id IS NOT NULL"));
        return c.exec_batch(
            "DROP INDEX IF EXISTS ix_workspace_datasets_dataset;"
            "DROP TABLE IF EXISTS workspace_datasets;"
            "CREATE INDEX IF NOT EXISTS ix_datasets_workspace_id ON datasets (workspace_id);"
            "CREATE INDEX IF NOT EXISTS ix_insights_workspace_id ON insights (workspace_id);");
    });
}

Status Db::migrate_dataset_names_per_owner_v1() const {
    std::optional<std::pair<std::int64_t, std::int64_t>> recovered;
    bool rebuilt = false;
    KV_TRY_VOID(with([&](Connection& c) -> Status {
        return rebuild_with_foreign_keys_off(c, TxKind::Deferred, [&]() -> Status {
            KV_TRY(bool staged, table_exists(c, "datasets_new"));
            if (staged) {
                KV_TRY(auto staged_rows, count_rows(c, "SELECT COUNT(*) FROM datasets_new"));
                if (staged_rows <= 0) {
                    KV_TRY_VOID(c.exec_batch("DROP TABLE datasets_new"));
                } else {
                    std::int64_t live_rows = 0;
                    KV_TRY(bool live, table_exists(c, "datasets"));
                    if (live) {
                        KV_TRY(live_rows, count_rows(c, "SELECT COUNT(*) FROM datasets"));
                        KV_TRY_VOID(c.exec_batch("DROP TABLE datasets"));
                    }
                    KV_TRY_VOID(c.exec_batch("ALTER TABLE datasets_new RENAME TO datasets"));
                    recovered.emplace(staged_rows, live_rows);
                }
            }
            KV_TRY(auto sql, stored_table_sql(c, "datasets"));
            if (collapse_white_space(sql).find("name TEXT NOT NULL UNIQUE") != std::string::npos) {
                KV_TRY_VOID(c.exec_batch(kDatasetsRebuild));
                rebuilt = true;
            }
            return c.exec_batch(
                "CREATE INDEX IF NOT EXISTS ix_datasets_created_at ON datasets (created_at);"
                "CREATE INDEX IF NOT EXISTS ix_datasets_owner ON datasets (owner_user_id);"
                "CREATE INDEX IF NOT EXISTS ix_datasets_workspace_id ON datasets (workspace_id);"
                "CREATE UNIQUE INDEX IF NOT EXISTS ux_datasets_owner_name ON datasets (owner_user_id, name);");
        });
    }));
    if (recovered) {
        logging::warn(kLogTarget, "recovered datasets table from a stranded migration staging table",
                      {{"rows", recovered->first}, {"replaced_live_rows", recovered->second}});
    }
    if (rebuilt) logging::info(kLogTarget, "rebuilt datasets table to drop the global name UNIQUE");
    return {};
}

}  // namespace korvane::api::db
