#include "services/api/db/db.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

#include "platform/logging/logging.hpp"
#include "platform/time/time.hpp"
#include "services/api/db/schema.hpp"

namespace korvane::api::db {

namespace env = platform::env;

Status context_create_path(Status created, const std::filesystem::path& path) {
    if (created) return created;
    return std::unexpected(std::move(created.error()).context("create " + path.string()));
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
    KV_TRY(auto count, conn.query_value<std::int64_t>(
                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", table));
    return count.value_or(0) > 0;
}

Result<bool> table_has_column(Connection& conn, std::string_view table, std::string_view column) {
    KV_TRY(auto st, conn.prepare("SELECT name FROM pragma_table_info(?1)"));
    KV_TRY_VOID(st.bind(1, table));
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) return false;
        if (st.text(0) == column) return true;
    }
}

Status add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                             std::string_view alter_sql) {
    KV_TRY(bool has, table_has_column(conn, table, column));
    if (has) return {};
    return conn.exec_batch(alter_sql);
}

std::string workspace_slug(std::string_view name) {
    std::string out;
    bool pending_dash = false;
    for (unsigned char c : name) {
        if (std::isalnum(c) && c < 0x80) {
            if (pending_dash && !out.empty()) out.push_back('-');
            pending_dash = false;
            out.push_back(static_cast<char>(std::tolower(c)));
        } else {
            pending_dash = true;
        }
    }
    if (out.empty()) return "workspace";
    return out;
}

Result<Db> Db::open(const std::filesystem::path& path, env::Env& env) {
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        KV_TRY(auto existing, env::stat_if_exists(env, parent));
        if (!existing) KV_TRY_VOID(context_create_path(env::create_dirs(env, parent), parent));
    }
    platform::sqlite::OpenOptions options;
    KV_TRY(auto conn, context_open_sqlite(Connection::open(path.string(), options), path));
    Db db(platform::sqlite::Store(std::move(conn)));

    using Step = Status (Db::*)() const;
    static constexpr Step kSteps[] = {
        &Db::ensure_base_schema,
        &Db::add_missing_columns,
        &Db::normalize_export_permissions,
        &Db::ensure_user_limit_tables,
        &Db::copy_insight_workspaces,
        &Db::migrate_workspace_ownership_v1,
        &Db::ensure_import_type_rule_settings_table,
        &Db::ensure_smart_import_sessions_schema,
        &Db::ensure_smart_import_runs_schema,
        &Db::ensure_smart_import_preparations_table,
        &Db::ensure_smart_import_explorer_table,
        &Db::ensure_recent_items_table,
        &Db::ensure_wb_modules_table,
        &Db::ensure_dashboards_schema,
        &Db::migrate_dashboards_layout,
        &Db::ensure_dashboard_overview_column,
        &Db::ensure_dashboard_appearance_column,
        &Db::ensure_dashboard_page_design_columns,
        &Db::ensure_dashboard_proposals_schema,
        &Db::ensure_research_studies_table,
        &Db::ensure_research_snapshots_table,
        &Db::ensure_research_runs_tables,
        &Db::ensure_research_run_events_table,
        &Db::ensure_research_finalization_intents_table,
        &Db::ensure_research_artifact_pins_table,
        &Db::ensure_research_publications_table,
        &Db::ensure_research_prepared_inputs_table,
        &Db::ensure_research_run_parameters_column,
        &Db::ensure_research_method_definitions,
        &Db::ensure_research_profiles_table,
        &Db::ensure_research_run_diagnostic_column,
        &Db::ensure_dataset_lineage_columns,
        &Db::backfill_insight_widget_kind,
        &Db::ensure_chat_messages_table,
        &Db::ensure_chat_columns,
        &Db::ensure_implementation_plans_schema,
        &Db::ensure_chat_agent_session_columns,
        &Db::rename_bench_services,
        // The sample dataset is seeded only by tests (seed_default_dataset), never here.
        &Db::migrate_library_schema,
    };
    for (Step step : kSteps) {
        KV_TRY_VOID((db.*step)());
    }
    return db;
}

Status Db::ensure_base_schema() const {
    return with([](Connection& c) { return c.exec_batch(schema::kBase); });
}

Status Db::add_missing_columns() const {
    struct Column {
        std::string_view table, column, alter;
    };
    static constexpr Column kColumns[] = {
        {"services", "config_toml", "ALTER TABLE services ADD COLUMN config_toml TEXT"},
        {"tool_jobs", "input_json", "ALTER TABLE tool_jobs ADD COLUMN input_json TEXT"},
        {"tool_jobs", "retried_from", "ALTER TABLE tool_jobs ADD COLUMN retried_from TEXT"},
        {"tool_jobs", "origin", "ALTER TABLE tool_jobs ADD COLUMN origin TEXT NOT NULL DEFAULT 'api'"},
        {"tool_jobs", "chat_id", "ALTER TABLE tool_jobs ADD COLUMN chat_id INTEGER"},
        {"tool_jobs", "resumed_from", "ALTER TABLE tool_jobs ADD COLUMN resumed_from TEXT"},
        {"datasets", "origin_json", "ALTER TABLE datasets ADD COLUMN origin_json TEXT"},
        {"services", "svc_token", "ALTER TABLE services ADD COLUMN svc_token TEXT"},
        {"insights", "widget_kind", "ALTER TABLE insights ADD COLUMN widget_kind TEXT"},
        {"insights", "widget_version", "ALTER TABLE insights ADD COLUMN widget_version INTEGER"},
    };
    return with([](Connection& c) -> Status {
        for (const auto& col : kColumns) KV_TRY_VOID(add_column_if_missing(c, col.table, col.column, col.alter));
        return {};
    });
}

Status Db::normalize_export_permissions() const {
    for (std::string_view table : {std::string_view("dataset_grants"), std::string_view("workspace_members")}) {
        // Adding the column and backfilling it are one unit: a column left without its backfill would
        // be taken as done on the next start and every exporter would lose the export right.
        KV_TRY_VOID(transaction(TxKind::Immediate, [&](Connection& c) -> Status {
            KV_TRY(bool exists, table_exists(c, table));
            if (!exists) return {};
            KV_TRY(bool has, table_has_column(c, table, "can_export"));
            if (!has) {
                KV_TRY_VOID(with_context(
                    c.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN can_export INTEGER NOT NULL DEFAULT 0", table)),
                    fmt::format("add {}.can_export", table)));
                KV_TRY_VOID(with_context(
                    c.exec_batch(fmt::format("UPDATE {} SET can_export = CASE WHEN role IN ('exporter', 'editor', "
                                             "'admin') THEN 1 ELSE 0 END",
                                             table)),
                    fmt::format("backfill {}.can_export", table)));
            }
            return with_context(
                c.exec_batch(fmt::format("UPDATE {} SET role = 'viewer', can_export = 1 WHERE role = 'exporter'", table)),
                fmt::format("normalize legacy {} exporter role", table));
        }));
    }
    return {};
}

Status Db::ensure_user_limit_tables() const {
    return transaction(TxKind::Immediate, [](Connection& c) -> Status {
        KV_TRY_VOID(c.exec_batch(schema::kUserLimits));
        KV_TRY_VOID(add_column_if_missing(c, "dataset_user_limits", "edit_mode",
                                          "ALTER TABLE dataset_user_limits ADD COLUMN edit_mode TEXT NOT NULL "
                                          "DEFAULT 'full'"));
        KV_TRY_VOID(add_column_if_missing(c, "dataset_user_limits", "dataset_generation",
                                          "ALTER TABLE dataset_user_limits ADD COLUMN dataset_generation TEXT"));
        KV_TRY_VOID(add_column_if_missing(c, "dataset_user_limits", "mask_mode",
                                          "ALTER TABLE dataset_user_limits ADD COLUMN mask_mode TEXT NOT NULL "
                                          "DEFAULT 'none'"));
        KV_TRY_VOID(add_column_if_missing(c, "dataset_user_limits", "mask_dataset_generation",
                                          "ALTER TABLE dataset_user_limits ADD COLUMN mask_dataset_generation TEXT"));
        KV_TRY_VOID(c.exec_batch(schema::kUserLimitChildren));
        return c.exec_batch(schema::kCopyLegacyRectangleMasks);
    });
}

Status Db::copy_insight_workspaces() const {
    return transaction(TxKind::Immediate, [](Connection& c) -> Status {
        KV_TRY(bool has_kind, table_has_column(c, "workspaces", "kind"));
        if (!has_kind) return {};
        // A start that stopped after the ownership step dropped is_default and config_json still has
        // kind: copy what is there and give the dropped columns their defaults.
        auto column_or = [&](std::string_view column, std::string_view fallback) -> Result<std::string> {
            KV_TRY(bool has, table_has_column(c, "workspaces", column));
            return has ? fmt::format("w.{}", column) : std::string(fallback);
        };
        KV_TRY(auto is_default, column_or("is_default", "0"));
        KV_TRY(auto config_json, column_or("config_json", "'{}'"));
        KV_TRY(auto dataset_id, column_or("dataset_id", "NULL"));
        KV_TRY(auto dataset_path, column_or("dataset_path", "NULL"));
        const std::string copy = fmt::format(
            "INSERT INTO insights (id, name, is_default, config_json, dataset_id, dataset_path, created_at, "
            "updated_at) SELECT w.id, w.name, {}, {}, {}, {}, w.created_at, w.updated_at FROM workspaces w "
            "WHERE w.kind = 'insights' AND NOT EXISTS (SELECT 1 FROM insights i WHERE i.id = w.id)",
            is_default, config_json, dataset_id, dataset_path);
        KV_TRY_VOID(with_context(c.exec_batch(copy), "copying kind='insights' workspaces into insights table"));
        return with_context(c.exec_batch("DELETE FROM workspaces WHERE kind = 'insights'"),
                            "removing migrated workspaces rows");
    });
}

Status Db::migrate_workspace_ownership_v1() const {
    // One transaction, so a failure half-way leaves neither columns without their slugs nor a
    // half-dropped layout behind.
    return transaction(TxKind::Immediate, [](Connection& c) -> Status {
        KV_TRY_VOID(add_column_if_missing(c, "workspaces", "owner_user_id",
                                          "ALTER TABLE workspaces ADD COLUMN owner_user_id INTEGER"));
        KV_TRY_VOID(add_column_if_missing(c, "workspaces", "slug", "ALTER TABLE workspaces ADD COLUMN slug TEXT"));
        KV_TRY_VOID(add_column_if_missing(c, "workspaces", "storage_subdir",
                                          "ALTER TABLE workspaces ADD COLUMN storage_subdir TEXT"));
        KV_TRY_VOID(add_column_if_missing(c, "workspaces", "archived_at",
                                          "ALTER TABLE workspaces ADD COLUMN archived_at TEXT"));

        std::vector<std::pair<std::int64_t, std::string>> unslugged;
        {
            KV_TRY(auto st, c.prepare("SELECT id, name FROM workspaces WHERE slug IS NULL OR slug = ''"));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                unslugged.emplace_back(st.int64(0), st.text(1));
            }
        }
        for (const auto& [id, name] : unslugged) {
            const std::string base = workspace_slug(name);
            std::string candidate = base;
            for (int n = 2;; ++n) {
                KV_TRY(auto taken, c.query_value<std::int64_t>(
                                       "SELECT COUNT(*) FROM workspaces WHERE slug = ?1 AND id != ?2", candidate, id));
                if (taken.value_or(0) == 0) break;
                candidate = fmt::format("{}-{}", base, n);
            }
            KV_TRY_VOID(c.exec("UPDATE workspaces SET slug = ?1, storage_subdir = ?1 WHERE id = ?2", candidate, id));
        }

        KV_TRY(bool has_is_default, table_has_column(c, "workspaces", "is_default"));
        if (has_is_default) KV_TRY_VOID(c.exec_batch("ALTER TABLE workspaces DROP COLUMN is_default"));
        KV_TRY(bool has_config, table_has_column(c, "workspaces", "config_json"));
        if (has_config) KV_TRY_VOID(c.exec_batch("ALTER TABLE workspaces DROP COLUMN config_json"));

        KV_TRY_VOID(add_column_if_missing(c, "datasets", "owner_user_id",
                                          "ALTER TABLE datasets ADD COLUMN owner_user_id INTEGER"));
        KV_TRY_VOID(add_column_if_missing(c, "chats", "owner_user_id",
                                          "ALTER TABLE chats ADD COLUMN owner_user_id INTEGER"));
        KV_TRY_VOID(add_column_if_missing(c, "insights", "owner_user_id",
                                          "ALTER TABLE insights ADD COLUMN owner_user_id INTEGER"));

        KV_TRY(bool junction, table_exists(c, "workspace_datasets"));
        if (junction) {
            KV_TRY(bool has_added_at, table_has_column(c, "workspace_datasets", "added_at"));
            if (!has_added_at) {
                KV_TRY_VOID(c.exec_batch("ALTER TABLE workspace_datasets ADD COLUMN added_at TEXT"));
                KV_TRY_VOID(c.exec("UPDATE workspace_datasets SET added_at = ?1 WHERE added_at IS NULL",
                                   platform::time::stored(platform::time::now())));
            }
        }
        return c.exec_batch(
            "CREATE INDEX IF NOT EXISTS ix_workspaces_owner ON workspaces (owner_user_id);"
            "CREATE UNIQUE INDEX IF NOT EXISTS ux_workspaces_owner_slug ON workspaces (owner_user_id, slug);"
            "CREATE UNIQUE INDEX IF NOT EXISTS ux_workspaces_owner_name ON workspaces (owner_user_id, name);"
            "CREATE INDEX IF NOT EXISTS ix_datasets_owner ON datasets (owner_user_id);"
            "CREATE UNIQUE INDEX IF NOT EXISTS ux_datasets_owner_name ON datasets (owner_user_id, name);"
            "CREATE INDEX IF NOT EXISTS ix_chats_owner ON chats (owner_user_id);"
            "CREATE INDEX IF NOT EXISTS ix_chats_workspace_id ON chats (workspace_id);"
            "CREATE INDEX IF NOT EXISTS ix_insights_owner ON insights (owner_user_id);");
    });
}

Status Db::ensure_import_type_rule_settings_table() const {
    return with([](Connection& c) { return c.exec_batch(schema::kImportTypeRuleSettings); });
}

Status Db::ensure_dataset_lineage_columns() const {
    return with([](Connection& c) -> Status {
        KV_TRY_VOID(add_column_if_missing(c, "datasets", "parent_dataset_id",
                                          "ALTER TABLE datasets ADD COLUMN parent_dataset_id INTEGER"));
        return add_column_if_missing(c, "datasets", "fork_seq", "ALTER TABLE datasets ADD COLUMN fork_seq INTEGER");
    });
}

Status Db::ensure_chat_messages_table() const {
    return with([](Connection& c) -> Status {
        KV_TRY(bool exists, table_exists(c, "chat_messages"));
        if (exists) return {};
        return c.exec_batch(schema::kChatMessages);
    });
}

Status Db::ensure_chat_columns() const {
    return with([](Connection& c) -> Status {
        KV_TRY_VOID(add_column_if_missing(c, "chats", "pack_id", "ALTER TABLE chats ADD COLUMN pack_id TEXT"));
        KV_TRY_VOID(
            add_column_if_missing(c, "chats", "runspace_id", "ALTER TABLE chats ADD COLUMN runspace_id INTEGER"));
        KV_TRY_VOID(
            add_column_if_missing(c, "chats", "research_id", "ALTER TABLE chats ADD COLUMN research_id INTEGER"));
        KV_TRY_VOID(add_column_if_missing(c, "chats", "work_mode",
                                          "ALTER TABLE chats ADD COLUMN work_mode TEXT NOT NULL DEFAULT 'chat'"));
        return c.exec_batch(
            "CREATE INDEX IF NOT EXISTS ix_chats_runspace_id ON chats (runspace_id, updated_at DESC);"
            "CREATE INDEX IF NOT EXISTS ix_chats_research_id ON chats (research_id, updated_at DESC);");
    });
}

Status Db::ensure_implementation_plans_schema() const {
    return with([](Connection& c) { return c.exec_batch(schema::kImplementationPlans); });
}

Status Db::ensure_chat_agent_session_columns() const {
    return with([](Connection& c) -> Status {
        KV_TRY_VOID(add_column_if_missing(c, "chats", "agent_session_id",
                                          "ALTER TABLE chats ADD COLUMN agent_session_id TEXT"));
        return add_column_if_missing(c, "chats", "agent_event_seq",
                                     "ALTER TABLE chats ADD COLUMN agent_event_seq INTEGER NOT NULL DEFAULT 0");
    });
}

Status Db::rename_bench_services() const {
    return with([](Connection& c) -> Status {
        KV_TRY(bool exists, table_exists(c, "services"));
        if (!exists) return {};
        return with_context(
            c.exec_batch("UPDATE services SET kind = 'bench' WHERE kind IN ('ledger_bench', 'ledger-bench')"),
            "rename ledger_bench service rows to bench");
    });
}

Status Db::seed_default_dataset(const std::filesystem::path& base_dir) const {
    const auto path = base_dir / "test-data" / "datasets" / "parquet";
    KV_TRY(bool seeded, with([&](Connection& c) -> Result<bool> {
               KV_TRY(auto count, c.query_value<std::int64_t>("SELECT COUNT(*) FROM datasets"));
               if (count.value_or(0) > 0) return false;
               auto found = env::stat_if_exists(env::Env::system(), path);
               if (!found || !*found) return false;
               KV_TRY_VOID(c.exec("INSERT INTO datasets (name, path, format, notes, created_at) VALUES (?1, ?2, ?3, "
                                  "?4, ?5)",
                                  "Test \xC2\xB7 latin_1000", path.string(), "parquet",
                                  "Seeded from test-data/datasets/csv/latin_1000.csv.",
                                  platform::time::stored(platform::time::now())));
               return true;
           }));
    if (seeded) logging::info(kLogTarget, "seeded default dataset", {{"path", path.string()}});
    return {};
}

Status Db::backfill_owner(std::int64_t user_id) const {
    std::array<std::int64_t, 4> changed{};
    KV_TRY_VOID(with([&](Connection& c) -> Status {
        static constexpr std::string_view kUpdates[] = {
            "UPDATE workspaces SET owner_user_id = ?1 WHERE owner_user_id IS NULL",
            "UPDATE datasets SET owner_user_id = ?1 WHERE owner_user_id IS NULL",
            "UPDATE chats SET owner_user_id = ?1 WHERE owner_user_id IS NULL",
            "UPDATE insights SET owner_user_id = ?1 WHERE owner_user_id IS NULL",
        };
        for (std::size_t i = 0; i < changed.size(); ++i) {
            KV_TRY(changed[i], c.exec_changes(kUpdates[i], user_id));
        }
        return {};
    }));
    if (changed[0] + changed[1] + changed[2] + changed[3] == 0) return {};
    logging::info(kLogTarget, "backfilled owner_user_id on tenant rows",
                  {{"user_id", user_id},
                   {"workspaces", changed[0]},
                   {"datasets", changed[1]},
                   {"chats", changed[2]},
                   {"insights", changed[3]}});
    return {};
}

Result<std::string> Db::export_schema_sql() const {
    return with([](Connection& c) -> Result<std::string> {
        KV_TRY(auto st, c.prepare("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
                                  "'sqlite_%' ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' "
                                  "THEN 2 WHEN 'trigger' THEN 3 ELSE 4 END, name"));
        std::string out = "-- Korvane SQLite schema export\nPRAGMA foreign_keys = ON;\n\n";
        std::optional<std::string> previous_type;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            std::string type = st.text(0);
            std::string sql = st.text(2);
            while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.back()))) sql.pop_back();
            if (previous_type && *previous_type != type) out += '\n';
            out += sql;
            out += ";\n";
            previous_type = std::move(type);
        }
        return out;
    });
}

}  // namespace korvane::api::db
