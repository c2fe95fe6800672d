#include "services/api/db/schema.hpp"

namespace korvane::api::db::schema {

const std::string_view kBase = R"sql(
CREATE TABLE IF NOT EXISTS datasets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    format TEXT NOT NULL DEFAULT 'parquet',
    notes TEXT,
    workspace_id INTEGER,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_datasets_created_at ON datasets (created_at);

CREATE TABLE IF NOT EXISTS data_source_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_user_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'postgres' CHECK (kind = 'postgres'),
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    database_name TEXT NOT NULL,
    username TEXT NOT NULL,
    tls_json TEXT NOT NULL,
    password_secret BLOB,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_tested_at TEXT,
    UNIQUE (owner_user_id, name)
);
CREATE INDEX IF NOT EXISTS ix_data_source_profiles_owner ON data_source_profiles (owner_user_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS source_import_jobs (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL,
    owner_user_id INTEGER NOT NULL,
    workspace_id INTEGER NOT NULL,
    profile_id INTEGER NOT NULL,
    relation_oid INTEGER NOT NULL,
    schema_name TEXT NOT NULL,
    relation_name TEXT NOT NULL,
    relation_kind TEXT NOT NULL,
    schema_fingerprint TEXT NOT NULL,
    columns_json TEXT NOT NULL,
    dataset_name TEXT NOT NULL,
    notes TEXT,
    status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed', 'canceled')),
    rows_written INTEGER NOT NULL DEFAULT 0,
    bytes_written INTEGER NOT NULL DEFAULT 0,
    out_path TEXT NOT NULL,
    dataset_id INTEGER,
    error_code TEXT,
    error_message TEXT,
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_source_import_jobs_owner_created ON source_import_jobs (owner_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS ix_source_import_jobs_owner_batch ON source_import_jobs (owner_user_id, batch_id, created_at);

CREATE TABLE IF NOT EXISTS runtime_settings (
    key TEXT PRIMARY KEY,
    value INTEGER NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS update_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS services (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL DEFAULT 'memtables',
    parquet_path TEXT NOT NULL,
    bind TEXT NOT NULL,
    notes TEXT,
    created_at TEXT NOT NULL,
    config_toml TEXT,
    svc_token TEXT
);
CREATE INDEX IF NOT EXISTS ix_services_created_at ON services (created_at);

CREATE TABLE IF NOT EXISTS chats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    agent_service_id INTEGER NULL,
    profile TEXT NULL,
    workspace_id INTEGER NULL,
    pack_id TEXT NULL,
    work_mode TEXT NOT NULL DEFAULT 'chat',
    runspace_id INTEGER NULL,
    research_id INTEGER NULL,
    agent_session_id TEXT NULL,
    agent_event_seq INTEGER NOT NULL DEFAULT 0,
    messages_json TEXT NOT NULL DEFAULT '[]',
    tool_runs_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_chats_updated_at ON chats (updated_at DESC);

CREATE TABLE IF NOT EXISTS insights (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    config_json TEXT NOT NULL DEFAULT '{}',
    dataset_id INTEGER NULL,
    dataset_path TEXT NULL,
    workspace_id INTEGER NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    widget_kind TEXT,
    widget_version INTEGER,
    UNIQUE (name)
);
CREATE INDEX IF NOT EXISTS ix_insights_dataset_id ON insights (dataset_id);

CREATE TABLE IF NOT EXISTS workspaces (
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

CREATE TABLE IF NOT EXISTS dataset_grants (
    dataset_id INTEGER NOT NULL,
    grantee_user_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    can_export INTEGER NOT NULL DEFAULT 0,
    granted_by INTEGER,
    granted_at TEXT NOT NULL,
    PRIMARY KEY (dataset_id, grantee_user_id)
);
CREATE INDEX IF NOT EXISTS ix_dataset_grants_grantee ON dataset_grants (grantee_user_id);

CREATE TABLE IF NOT EXISTS dataset_user_limits (
    dataset_id INTEGER NOT NULL REFERENCES datasets (id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    edit_mode TEXT NOT NULL DEFAULT 'full',
    dataset_generation TEXT,
    mask_mode TEXT NOT NULL DEFAULT 'none',
    mask_dataset_generation TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id)
);
CREATE INDEX IF NOT EXISTS ix_dataset_user_limits_user ON dataset_user_limits (user_id, dataset_id);

CREATE TABLE IF NOT EXISTS dataset_user_hidden_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS dataset_user_edit_rows (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    row_id INTEGER NOT NULL,
    PRIMARY KEY (dataset_id, user_id, row_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS dataset_user_edit_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS dataset_user_mask_rows (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    row_id INTEGER NOT NULL,
    PRIMARY KEY (dataset_id, user_id, row_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS dataset_user_mask_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS workspace_members (
    workspace_id INTEGER NOT NULL,
    member_user_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    can_export INTEGER NOT NULL DEFAULT 0,
    granted_by INTEGER,
    granted_at TEXT NOT NULL,
    PRIMARY KEY (workspace_id, member_user_id)
);
CREATE INDEX IF NOT EXISTS ix_workspace_members_member ON workspace_members (member_user_id);

CREATE TABLE IF NOT EXISTS reference_catalogs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL,
    dataset_id INTEGER NOT NULL UNIQUE,
    name TEXT NOT NULL,
    key_column TEXT NOT NULL,
    label_column TEXT NOT NULL,
    active_column TEXT,
    order_column TEXT,
    key_kind TEXT NOT NULL,
    managed INTEGER NOT NULL DEFAULT 0,
    created_by INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_reference_catalogs_workspace ON reference_catalogs (workspace_id, archived_at, name);
CREATE UNIQUE INDEX IF NOT EXISTS ux_reference_catalogs_active_name ON reference_catalogs (workspace_id, name)
    WHERE archived_at IS NULL;

CREATE TABLE IF NOT EXISTS reference_bindings_index (
    catalog_id INTEGER NOT NULL,
    target_dataset_id INTEGER NOT NULL,
    target_column_id TEXT NOT NULL,
    target_head_seq INTEGER NOT NULL,
    catalog_seq INTEGER NOT NULL,
    binding_id TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (target_dataset_id, target_column_id)
);
CREATE INDEX IF NOT EXISTS ix_reference_bindings_catalog ON reference_bindings_index (catalog_id, target_dataset_id);

CREATE TABLE IF NOT EXISTS grid_filter_presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL,
    dataset_id INTEGER NOT NULL,
    owner_user_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    description TEXT,
    visibility TEXT NOT NULL DEFAULT 'private' CHECK (visibility IN ('private', 'workspace')),
    current_revision INTEGER NOT NULL DEFAULT 1 CHECK (current_revision > 0),
    row_version INTEGER NOT NULL DEFAULT 1 CHECK (row_version > 0),
    created_by INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_by INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    archived_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_grid_filter_presets_dataset ON grid_filter_presets (dataset_id, archived_at, updated_at);
CREATE INDEX IF NOT EXISTS ix_grid_filter_presets_workspace ON grid_filter_presets (workspace_id, archived_at, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_grid_filter_presets_owner_name ON grid_filter_presets (dataset_id, owner_user_id, name_key)
    WHERE archived_at IS NULL;

CREATE TABLE IF NOT EXISTS grid_filter_preset_revisions (
    preset_id INTEGER NOT NULL REFERENCES grid_filter_presets (id) ON DELETE CASCADE,
    revision INTEGER NOT NULL,
    view_spec_json TEXT NOT NULL,
    schema_fingerprint TEXT NOT NULL,
    created_by INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (preset_id, revision)
);

CREATE TABLE IF NOT EXISTS grid_filter_preset_acl (
    preset_id INTEGER NOT NULL REFERENCES grid_filter_presets (id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('viewer', 'editor')),
    granted_by INTEGER NOT NULL,
    granted_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (preset_id, user_id)
);
CREATE INDEX IF NOT EXISTS ix_grid_filter_preset_acl_user ON grid_filter_preset_acl (user_id, preset_id);

CREATE TABLE IF NOT EXISTS dataset_combine_presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_user_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    family_root_dataset_id INTEGER,
    last_target_dataset_id INTEGER,
    recipe_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_used_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_dataset_combine_presets_owner_name ON dataset_combine_presets (owner_user_id, name_key);
CREATE INDEX IF NOT EXISTS ix_dataset_combine_presets_family ON dataset_combine_presets (owner_user_id, family_root_dataset_id, updated_at);

CREATE TABLE IF NOT EXISTS dataset_lineage_edges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_user_id INTEGER NOT NULL,
    child_dataset_id INTEGER NOT NULL,
    parent_dataset_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    pinned_seq INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_dataset_lineage_child ON dataset_lineage_edges (owner_user_id, child_dataset_id);
CREATE INDEX IF NOT EXISTS ix_dataset_lineage_parent ON dataset_lineage_edges (owner_user_id, parent_dataset_id);

CREATE TABLE IF NOT EXISTS tool_jobs (
    id TEXT PRIMARY KEY,
    owner_user_id INTEGER NOT NULL,
    workspace_id INTEGER NOT NULL,
    tool TEXT NOT NULL,
    tool_version TEXT NOT NULL,
    params_json TEXT NOT NULL,
    status TEXT NOT NULL,
    progress_json TEXT,
    out_dir TEXT NOT NULL,
    log_path TEXT,
    error TEXT,
    result_json TEXT,
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    input_json TEXT,
    retried_from TEXT,
    resumed_from TEXT,
    origin TEXT NOT NULL DEFAULT 'api',
    chat_id INTEGER,
    created_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_tool_jobs_owner ON tool_jobs (owner_user_id, created_at DESC);

CREATE TABLE IF NOT EXISTS tool_settings (
    tool TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 1,
    agent_exposed INTEGER,
    required_caps_json TEXT,
    approval_override TEXT,
    budget_json TEXT,
    config_json TEXT,
    updated_at TEXT NOT NULL
);
)sql";

const std::string_view kUserLimits = R"sql(
CREATE TABLE IF NOT EXISTS dataset_user_limits (
    dataset_id INTEGER NOT NULL REFERENCES datasets (id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id)
);
CREATE TABLE IF NOT EXISTS dataset_user_hidden_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_dataset_user_limits_user ON dataset_user_limits (user_id, dataset_id);
)sql";

const std::string_view kUserLimitChildren = R"sql(
CREATE TABLE IF NOT EXISTS dataset_user_edit_rows (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    row_id INTEGER NOT NULL,
    PRIMARY KEY (dataset_id, user_id, row_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dataset_user_edit_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dataset_user_mask_rows (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    row_id INTEGER NOT NULL,
    PRIMARY KEY (dataset_id, user_id, row_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dataset_user_mask_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dataset_user_mask_rules (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    rule_id TEXT NOT NULL,
    rule_order INTEGER NOT NULL,
    mode TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, rule_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dataset_user_mask_rule_rows (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    rule_id TEXT NOT NULL,
    row_id INTEGER NOT NULL,
    PRIMARY KEY (dataset_id, user_id, rule_id, row_id),
    FOREIGN KEY (dataset_id, user_id, rule_id)
        REFERENCES dataset_user_mask_rules (dataset_id, user_id, rule_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS dataset_user_mask_rule_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    rule_id TEXT NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, rule_id, column_id),
    FOREIGN KEY (dataset_id, user_id, rule_id)
        REFERENCES dataset_user_mask_rules (dataset_id, user_id, rule_id) ON DELETE CASCADE
);
)sql";

const std::string_view kCopyLegacyRectangleMasks = R"sql(
INSERT OR IGNORE INTO dataset_user_mask_rules (dataset_id, user_id, rule_id, rule_order, mode)
    SELECT dataset_id, user_id, 'legacy-rectangle', 0, 'rectangle'
    FROM dataset_user_limits WHERE mask_mode = 'rectangle';
INSERT OR IGNORE INTO dataset_user_mask_rule_rows (dataset_id, user_id, rule_id, row_id)
    SELECT m.dataset_id, m.user_id, 'legacy-rectangle', m.row_id
    FROM dataset_user_mask_rows m
    JOIN dataset_user_mask_rules r
      ON r.dataset_id = m.dataset_id AND r.user_id = m.user_id AND r.rule_id = 'legacy-rectangle';
INSERT OR IGNORE INTO dataset_user_mask_rule_columns (dataset_id, user_id, rule_id, column_id)
    SELECT m.dataset_id, m.user_id, 'legacy-rectangle', m.column_id
    FROM dataset_user_mask_columns m
    JOIN dataset_user_mask_rules r
      ON r.dataset_id = m.dataset_id AND r.user_id = m.user_id AND r.rule_id = 'legacy-rectangle';
)sql";

const std::string_view kImportTypeRuleSettings = R"sql(
CREATE TABLE IF NOT EXISTS workspace_import_type_rule_settings (
    workspace_id INTEGER PRIMARY KEY REFERENCES workspaces (id) ON DELETE CASCADE,
    settings_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Only run when the table is missing, so a plain CREATE. No time default: writers always give the
// one stored form, which a default of SQLite's own could not match.
const std::string_view kChatMessages = R"sql(
CREATE TABLE chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id INTEGER NOT NULL REFERENCES chats (id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    agent_kind TEXT NOT NULL,
    turn_id TEXT,
    created_at TEXT NOT NULL,
    owner_user_id INTEGER
);
CREATE INDEX ix_chat_messages_chat ON chat_messages (chat_id, id);
)sql";

const std::string_view kImplementationPlans = R"sql(
CREATE TABLE IF NOT EXISTS implementation_plans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_user_id INTEGER NOT NULL,
    workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
    chat_id INTEGER NULL REFERENCES chats (id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    objective TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'draft',
    current_revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_implementation_plans_owner_workspace
    ON implementation_plans (owner_user_id, workspace_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS ix_implementation_plans_chat ON implementation_plans (owner_user_id, chat_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS implementation_plan_revisions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_id INTEGER NOT NULL REFERENCES implementation_plans (id) ON DELETE CASCADE,
    revision INTEGER NOT NULL,
    content_markdown TEXT NOT NULL,
    steps_json TEXT NOT NULL DEFAULT '[]',
    source_message_index INTEGER NULL,
    created_at TEXT NOT NULL,
    UNIQUE (plan_id, revision)
);
CREATE INDEX IF NOT EXISTS ix_implementation_plan_revisions_plan ON implementation_plan_revisions (plan_id, revision DESC);
)sql";

}  // namespace korvane::api::db::schema
