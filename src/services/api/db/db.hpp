// The metadata store korvane.db: opening, schema, start-up migrations and the rules every store
// operation follows (one connection behind one lock, explicit transactions). Depends on
// platform/sqlite, platform/env, platform/time and platform/logging only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace korvane::api::db {

using platform::sqlite::Connection;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using platform::sqlite::TxKind;

// The log target of the store's events.
inline constexpr std::string_view kLogTarget = "korvane::services::api::db";

// A failed open becomes "open sqlite at {path}" with SQLite's error as cause.
template <class T>
Result<T> context_open_sqlite(Result<T> opened, const std::filesystem::path& path) {
    if (opened) return opened;
    return std::unexpected(std::move(opened.error()).context("open sqlite at " + path.string()));
}
// A failed directory creation becomes "create {path}" with the file-system error as cause.
Status context_create_path(Status created, const std::filesystem::path& path);

// Runs "COMMIT"; a failure rolls back and is returned.
inline Status commit_transaction(Transaction& tx) { return tx.commit(); }
inline Status exec_batch(Connection& conn, std::string_view sql) { return conn.exec_batch(sql); }
inline std::int64_t last_insert_rowid(const Connection& conn) { return conn.last_insert_rowid(); }

// True when a table of that name exists (views do not count).
Result<bool> table_exists(Connection& conn, std::string_view table);
// True when the table has a column spelt exactly so (byte-equal); false for a missing table.
Result<bool> table_has_column(Connection& conn, std::string_view table, std::string_view column);
// Adds a column with `alter_sql` unless the table already has it.
Status add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                             std::string_view alter_sql);
// ASCII letters lower-cased and digits kept, every other run one "-", none at either end;
// "workspace" when nothing is left.
std::string workspace_slug(std::string_view name);

// A cheaply copyable handle: every copy shares one connection and one lock. Store operations block;
// handlers run them on the blocking pool.
class Db {
public:
    Db() = default;

    // Creates the parent directory when missing, opens the file (WAL, foreign keys on, 5 s busy
    // timeout) and brings the schema to the current layout. Never seeds data.
    static Result<Db> open(const std::filesystem::path& path, platform::env::Env& env = platform::env::Env::system());
    // A handle over an already open connection, without schema work (tests of single steps).
    static Db wrap(Connection conn) { return Db(platform::sqlite::Store(std::move(conn))); }

    // Runs fn(Connection&) under the store lock. The lock is not re-entrant: fn must not call
    // another Db operation.
    template <class F>
    auto with(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        return store_.with(std::forward<F>(fn));
    }
    // The same inside one transaction of `kind`: committed when fn succeeds, rolled back otherwise.
    template <class F>
    auto transaction(TxKind kind, F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        return store_.transaction(kind, std::forward<F>(fn));
    }
    const platform::sqlite::Store& store() const { return store_; }
    bool valid() const { return store_.valid(); }

    // The ordered schema dump served by the explore export.
    Result<std::string> export_schema_sql() const;

    // The start-up migrations that need owner ids on old rows, in order; the API state builder calls
    // this after the identity store is open and the owner backfill has run.
    Status migrate() const;

    // Gives every ownerless workspace, dataset, chat and insight to `user_id`.
    Status backfill_owner(std::int64_t user_id) const;

    // Inserts the sample dataset into an empty catalogue when `base_dir`/test-data/datasets/parquet
    // exists. Only tests call it: the open never seeds a real data root.
    Status seed_default_dataset(const std::filesystem::path& base_dir) const;

    // Steps of the open, in the order it runs them (public so each can be exercised alone).
    Status ensure_base_schema() const;
    Status add_missing_columns() const;
    Status normalize_export_permissions() const;
    Status ensure_user_limit_tables() const;
    Status copy_insight_workspaces() const;
    Status migrate_workspace_ownership_v1() const;
    Status ensure_import_type_rule_settings_table() const;
    Status ensure_dataset_lineage_columns() const;
    Status ensure_chat_messages_table() const;
    Status ensure_chat_columns() const;
    Status ensure_implementation_plans_schema() const;
    Status ensure_chat_agent_session_columns() const;
    Status rename_bench_services() const;

    // Schema steps owned by other stores; each fills in its own tables.
    Status ensure_smart_import_sessions_schema() const;
    Status ensure_smart_import_runs_schema() const;
    Status ensure_smart_import_preparations_table() const;
    Status ensure_smart_import_explorer_table() const;
    Status ensure_recent_items_table() const;
    Status ensure_wb_modules_table() const;
    Status ensure_dashboards_schema() const;
    Status migrate_dashboards_layout() const;
    Status ensure_dashboard_overview_column() const;
    Status ensure_dashboard_appearance_column() const;
    Status ensure_dashboard_page_design_columns() const;
    Status ensure_dashboard_proposals_schema() const;
    Status ensure_research_studies_table() const;
    Status ensure_research_snapshots_table() const;
    Status ensure_research_runs_tables() const;
    Status ensure_research_run_events_table() const;
    Status ensure_research_finalization_intents_table() const;
    Status ensure_research_artifact_pins_table() const;
    Status ensure_research_publications_table() const;
    Status ensure_research_prepared_inputs_table() const;
    Status ensure_research_run_parameters_column() const;
    Status ensure_research_method_definitions() const;
    Status ensure_research_profiles_table() const;
    Status ensure_research_run_diagnostic_column() const;
    Status backfill_insight_widget_kind() const;
    Status migrate_library_schema() const;

    // The start-up migrations `migrate` runs, in its order.
    Status migrate_dataset_groups_to_workspaces() const;
    Status drop_dataset_groups() const;
    Status migrate_pin_datasets_and_insights_to_workspace_v1() const;
    Status migrate_dataset_names_per_owner_v1() const;

private:
    explicit Db(platform::sqlite::Store store) : store_(std::move(store)) {}
    platform::sqlite::Store store_;
};

}  // namespace korvane::api::db
