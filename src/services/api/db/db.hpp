// The metadata store korvane.db: opening, schema, start-up migrations and the rules every store
// operation follows (one connection behind one lock, explicit transactions). Depends on
// platform/sqlite, platform/env, platform/time and platform/logging only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "services/api/db/records.hpp"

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

// ---- Names ----
// Trimmed, NFKC, every run of white space one blank; letter case kept. Names that give the same
// text clash (full-width letters and no-break spaces included).
std::string normalize_display_name(std::string_view name);
// Trimmed and lower-cased by the full Unicode mapping: the key of a combine preset's name.
std::string name_key(std::string_view name);

// ---- Row mappers and readers on a locked connection ----
// The stored time text, or now when it does not parse; never an error.
Instant parse_timestamp(std::string_view text);
// Columns id, name, path, format, notes, workspace_id, created_at, parent_dataset_id, fork_seq, origin_json.
Result<Dataset> dataset_from_row(const Statement& st);
// Columns id, name, is_default, config_json, dataset_id, dataset_path, widget_kind, widget_version,
// workspace_id, created_at, updated_at.
Result<Insight> map_insight_row(const Statement& st);
Result<Chat> map_chat_row(const Statement& st);
Result<ChatMessageRecord> map_chat_message_row(const Statement& st);
Result<ServiceRow> map_service_row(const Statement& st);
Result<ImplementationPlan> map_implementation_plan_row(const Statement& st);
Result<Workspace> map_workspace_row(const Statement& st);
Result<FilterPreset> filter_preset_from_row(const Statement& st);
Result<FilterPresetAclEntry> filter_preset_acl_from_row(const Statement& st);
Result<ReferenceCatalog> reference_catalog_from_row(const Statement& st);
Result<ReferenceBindingIndex> map_reference_binding_row(const Statement& st);
Result<ToolSettingRow> map_tool_setting_row(const Statement& st);
// The owner's capability names; `browse.write` and `datasets.administer` left out for a dataset a
// marketplace connector manages.
std::vector<std::string> owner_capability_names(bool connector_managed);
// The capability keys of a role with or without export.
std::vector<std::string> dataset_access_capabilities(ObjectRole role, bool can_export);

// "viewer", "editor", "admin"; the legacy "exporter" reads as viewer; anything else is no role.
std::optional<ObjectRole> parse_object_role(std::string_view text);
std::string_view object_role_text(ObjectRole role);
std::optional<DatasetMaskRuleMode> parse_mask_rule_mode(std::string_view text);
std::string_view mask_rule_mode_text(DatasetMaskRuleMode mode);
std::string_view reference_catalog_key_kind_text(ReferenceCatalogKeyKind kind);

// Whether another dataset of the owner (leaving `except_id` out) bears the name after normalisation.
Result<bool> dataset_name_taken(Connection& conn, std::int64_t owner, std::string_view name,
                                std::optional<std::int64_t> except_id);
// The owner's dataset; no row is a NotFound error.
Result<Dataset> dataset_for_owner_on(Connection& conn, std::int64_t dataset_id, std::int64_t owner);
// The user's access to a dataset, absent when it is not visible to them.
Result<std::optional<DatasetAccess>> dataset_access_on(Connection& conn, std::int64_t user_id, std::int64_t dataset_id);
// The user's role through the library folder holding the dataset, absent without one.
Result<std::optional<RoleGrant>> dataset_folder_access_on(Connection& conn, std::int64_t user_id,
                                                          std::int64_t dataset_id);
Result<std::optional<WorkspaceAccess>> workspace_role_of(Connection& conn, std::int64_t user_id,
                                                         std::int64_t workspace_id);
Result<DatasetUserLimits> dataset_user_limits_on(Connection& conn, std::int64_t dataset_id, std::int64_t user_id);
Result<std::optional<std::uint64_t>> runtime_setting(Connection& conn, std::string_view key);
Result<std::optional<std::string>> update_setting(Connection& conn, std::string_view key);

// Plan texts checked before the plan store writes them.
Status validate_implementation_plan(std::string_view title, std::string_view content, std::string_view steps_json);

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

    // ---- Datasets ----
    Result<std::vector<Dataset>> datasets_for_owner(std::int64_t owner, std::optional<std::int64_t> workspace_id) const;
    // A limit of 0 or below lists everything and ignores the offset.
    Result<DatasetPage> datasets_page(std::int64_t owner, std::optional<std::int64_t> workspace_id, std::int64_t limit,
                                      std::int64_t offset) const;
    Result<std::optional<DatasetWithOwner>> dataset_by_id(std::int64_t dataset_id) const;
    Result<std::optional<Dataset>> dataset_for_owner(std::int64_t owner, std::int64_t dataset_id) const;
    Result<bool> dataset_name_taken(std::int64_t owner, std::string_view name,
                                    std::optional<std::int64_t> except_id = std::nullopt) const;
    // Refuses "workspace_id is required", "workspace {} is not owned by the caller" and a taken name
    // (code kDatasetNameTakenCode).
    Result<Dataset> insert(std::int64_t owner, const NewDataset& dataset) const;
    // Absent when the owner has no such dataset.
    Result<std::optional<Dataset>> update_dataset(std::int64_t owner, std::int64_t dataset_id,
                                                  const DatasetPatch& patch) const;
    Result<RenameDatasetOutcome> rename_dataset(std::int64_t owner, std::int64_t dataset_id,
                                                std::string_view expected_name, std::string_view new_name) const;
    Status set_dataset_origin(std::int64_t owner, std::int64_t dataset_id, const nlohmann::json& origin) const;
    std::expected<Dataset, RegisterDatasetError> register_dataset_path(std::int64_t owner, std::string_view path,
                                                                       std::string_view name,
                                                                       std::optional<std::string> notes,
                                                                       std::int64_t workspace_id) const;
    // The base name, then "base (2)", "base (3)"... until free; fixed notes.
    Result<Dataset> register_sql_result(std::string_view base_name, std::string_view path, std::int64_t owner,
                                        std::int64_t workspace_id) const;
    // Registers a running job's output under the first free name ("base", "base_2" ... "base_1000")
    // and marks the job succeeded, in one transaction.
    Result<Dataset> publish_source_import(const SourceImportPublication& job, const nlohmann::json& origin) const;
    Result<DatasetPage> workspace_datasets(std::int64_t workspace_id, std::int64_t limit, std::int64_t offset) const;
    Result<std::vector<DatasetWithOwner>> datasets_in_workspaces(const std::vector<std::int64_t>& workspace_ids) const;
    Result<std::optional<DatasetAccess>> dataset_access(std::int64_t user_id, std::int64_t dataset_id) const;
    Result<bool> workspace_visible_to(std::int64_t user_id, std::int64_t workspace_id) const;
    Result<DatasetUserLimits> dataset_user_limits(std::int64_t dataset_id, std::int64_t user_id) const;

    // ---- Dataset deletion (owner only; connector and dictionary guards hold even when forced) ----
    Result<DeleteDatasetOutcome> delete_dataset(std::int64_t owner, std::int64_t dataset_id, bool force) const;
    Result<BatchDeleteOutcome> delete_datasets(std::int64_t owner, const std::vector<std::int64_t>& ids,
                                               bool force) const;

    // ---- Lineage ----
    Result<std::vector<LineageEdge>> lineage_edges_for_child(std::int64_t owner, std::int64_t child) const;
    Result<std::vector<LineageEdge>> lineage_edges_for_parent(std::int64_t owner, std::int64_t parent) const;
    Status replace_lineage_edges(std::int64_t owner, std::int64_t child,
                                 const std::vector<LineageEdgeInput>& inputs) const;
    Status set_dataset_parent(std::int64_t owner, std::int64_t dataset_id, std::int64_t parent_id) const;
    // The family root; fails on a cycle or a chain longer than 64 links.
    Result<std::optional<Dataset>> dataset_lineage(std::int64_t owner, std::int64_t dataset_id) const;
    // Parent links of the datasets `user_id` can reach (own, granted, or in a workspace they own or
    // belong to).
    Result<std::map<std::int64_t, std::optional<std::int64_t>>> dataset_parent_map(std::int64_t user_id) const;
    // Absent when the owner has no such dataset.
    Result<std::optional<LineageView>> dataset_lineage_view(std::int64_t owner, std::int64_t dataset_id) const;
    Result<Dataset> register_produced_dataset(std::int64_t owner, std::string_view path, std::string_view name,
                                              std::optional<std::string> notes, std::int64_t workspace_id,
                                              std::int64_t parent_id, std::string_view origin_json,
                                              const std::vector<LineageEdgeInput>& inputs) const;

    // ---- Workspaces ----
    Result<std::optional<Workspace>> workspace_for_owner(std::int64_t owner, std::int64_t workspace_id) const;
    Result<std::optional<Workspace>> workspace_by_id(std::int64_t workspace_id) const;
    Result<std::vector<Workspace>> workspaces_for_owner(std::int64_t owner) const;
    Result<std::vector<Workspace>> owned_workspaces() const;
    Result<Workspace> create_workspace(std::int64_t owner, const NewWorkspace& input) const;
    Result<std::optional<Workspace>> update_workspace(std::int64_t owner, std::int64_t workspace_id,
                                                      const WorkspacePatch& patch) const;
    // False when the owner has no such workspace; refused (Conflict) while it holds datasets,
    // insights or chats. Folders of any depth go with it.
    Result<bool> delete_workspace(std::int64_t owner, std::int64_t workspace_id) const;

    // ---- Members and grants: the granter's right is checked in the write's transaction ----
    Result<ShareWrite> upsert_workspace_member(std::int64_t workspace_id, std::int64_t member_user_id,
                                               ObjectRole role, bool can_export, const Granter& granter) const;
    Result<std::optional<RoleGrant>> workspace_member_role(std::int64_t workspace_id, std::int64_t member_user_id) const;
    Result<bool> remove_workspace_member(std::int64_t workspace_id, std::int64_t member_user_id) const;
    Result<std::vector<std::int64_t>> member_workspace_ids(std::int64_t user_id) const;
    Result<ShareWrite> upsert_dataset_grant(std::int64_t dataset_id, std::int64_t grantee_user_id, ObjectRole role,
                                            bool can_export, const Granter& granter) const;
    Result<std::optional<RoleGrant>> dataset_grant_for(std::int64_t dataset_id, std::int64_t grantee_user_id) const;
    Result<bool> revoke_dataset_grant(std::int64_t dataset_id, std::int64_t grantee_user_id) const;
    Result<std::vector<std::int64_t>> granted_dataset_ids(std::int64_t user_id) const;
    Result<std::vector<DatasetGrant>> dataset_grants(std::int64_t dataset_id) const;
    Result<std::vector<WorkspaceMember>> workspace_members(std::int64_t workspace_id) const;
    Result<SharedSummary> shared_summary(std::int64_t user_id) const;

    // ---- Per-user limits (compare-and-swap on the revision) ----
    Result<UserLimitsWriteOutcome> replace_user_limits(std::int64_t dataset_id, std::int64_t user_id,
                                                       UserLimitsWrite input) const;
    Result<std::int64_t> user_limits_revision(std::int64_t dataset_id, std::int64_t user_id) const;
    Result<std::vector<std::string>> hidden_columns_of_dataset(std::int64_t dataset_id) const;
    Result<bool> dataset_has_hidden_columns(std::int64_t dataset_id) const;

    // ---- Settings ----
    Result<RuntimeTuning> runtime_tuning() const;
    Result<UpdateSourceOverride> update_settings() const;
    Result<std::optional<ToolSettingRow>> tool_setting(std::string_view tool) const;
    Result<std::optional<std::string>> workspace_import_type_rule_settings(std::int64_t owner,
                                                                          std::int64_t workspace_id) const;

    // ---- Table listing ----
    Result<std::vector<SchemaTable>> sqlite_schema_tables() const;

    // ---- Reference catalogues ----
    Result<ReferenceCatalog> insert_reference_catalog(const NewReferenceCatalog& input) const;
    Result<bool> archive_reference_catalog(std::int64_t catalog_id) const;
    // Fails "dictionary was already archived" / "dictionary disappeared after archive".
    Result<ReferenceCatalog> archive_reference_catalog_and_reload(std::int64_t catalog_id) const;
    Result<std::optional<ReferenceCatalog>> reference_catalog_by_id(std::int64_t catalog_id) const;
    Result<std::optional<ReferenceCatalog>> reference_catalog_for_dataset(std::int64_t dataset_id) const;
    Result<std::vector<ReferenceCatalog>> reference_catalogs_for_workspace(std::int64_t workspace_id,
                                                                          bool include_archived) const;
    Status upsert_reference_binding(std::int64_t catalog_id, std::int64_t target_dataset_id,
                                    std::string_view target_column_id, std::int64_t target_head_seq,
                                    std::int64_t catalog_seq, std::string_view binding_id) const;
    Result<std::vector<ReferenceBindingIndex>> reference_bindings_for_catalog(std::int64_t catalog_id) const;
    Result<bool> delete_reference_binding(std::int64_t target_dataset_id, std::string_view target_column_id) const;
    Result<std::int64_t> delete_reference_bindings_for_catalog(std::int64_t catalog_id) const;

    // ---- Combine presets ----
    Result<std::optional<DatasetCombinePreset>> combine_preset(std::int64_t owner, std::int64_t preset_id) const;
    Result<std::vector<DatasetCombinePreset>> combine_presets(std::int64_t owner) const;
    Result<bool> delete_combine_preset(std::int64_t owner, std::int64_t preset_id) const;
    Result<DatasetCombinePreset> upsert_combine_preset(std::int64_t owner, const CombinePresetInput& input) const;
    Status touch_combine_preset(std::int64_t owner, std::int64_t preset_id) const;

    // ---- Recent items (per user and workspace, the newest 100 openings) ----
    // False when the workspace is not visible to the user or the object not visible in it.
    Result<bool> record_recent(std::int64_t user_id, const RecentOpen& open) const;
    // None when the workspace is not visible; otherwise up to `wanted` (1..100) items whose objects are
    // still visible there, newest first.
    Result<std::optional<std::vector<RecentItem>>> list_recents(std::int64_t user_id, std::int64_t workspace_id,
                                                               std::int64_t wanted) const;
    // The object's current name when the user sees it in that workspace.
    Result<std::optional<std::string>> recent_object_name(std::int64_t user_id, const RecentOpen& open) const;

    // ---- Insights ----
    // Insights of non-archived workspaces the caller reaches (own insight, own or member workspace),
    // bound to a dataset only when the caller can see that dataset; newest first.
    Result<std::vector<Insight>> visible_insights(std::int64_t user_id, std::optional<std::int64_t> dataset_id,
                                                  std::optional<std::int64_t> workspace_id) const;

private:
    explicit Db(platform::sqlite::Store store) : store_(std::move(store)) {}
    platform::sqlite::Store store_;
};

}  // namespace korvane::api::db
