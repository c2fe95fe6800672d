-- A korvane.db of the dataset-group era: globally unique dataset and workspace names, insights kept as
-- workspace rows, datasets tied to workspaces through a junction, grants with the exporter role,
-- single-rectangle masks, and rows of other tables that reference datasets and workspaces with
-- cascading foreign keys (which a careless table rebuild would delete).
PRAGMA foreign_keys = ON;

CREATE TABLE datasets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    path TEXT NOT NULL,
    format TEXT NOT NULL DEFAULT 'parquet',
    notes TEXT,
    group_name TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX ix_datasets_group_name ON datasets (group_name);
INSERT INTO datasets (id, name, path, group_name, created_at, notes) VALUES
    (1, 'orders',    '/d/orders',    'Sales', '2023-01-01T00:00:00+00:00', NULL),
    (2, 'customers', '/d/customers', 'Sales', '2023-01-02T00:00:00+00:00', 'crm'),
    (3, 'misc',      '/d/misc',      '',      '2023-01-03T00:00:00+00:00', NULL),
    (4, 'loose',     '/d/loose',     NULL,    '2023-01-04T00:00:00+00:00', NULL),
    (5, 'linked',    '/d/linked',    NULL,    '2023-01-05T00:00:00+00:00', NULL);

CREATE TABLE workspaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL DEFAULT 'workspace',
    description TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    config_json TEXT NOT NULL DEFAULT '{}',
    dataset_id INTEGER,
    dataset_path TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO workspaces (id, name, kind, description, is_default, config_json, dataset_id, dataset_path, created_at, updated_at) VALUES
    (10, 'Sales Team', 'workspace', 'first', 0, '{}', NULL, NULL, '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00'),
    (11, 'sales team', 'workspace', NULL, 0, '{}', NULL, NULL, '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00'),
    (13, 'SALES!', 'workspace', NULL, 0, '{}', NULL, NULL, '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00'),
    (12, 'Отчёты', 'workspace', NULL, 0, '{}', NULL, NULL, '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00'),
    (20, 'Revenue chart', 'insights', NULL, 1, '{"chart":"bar"}', 1, NULL, '2023-02-01T00:00:00+00:00', '2023-02-02T00:00:00+00:00');

CREATE TABLE workspace_datasets (
    workspace_id INTEGER NOT NULL,
    dataset_id INTEGER NOT NULL,
    added_at TEXT,
    PRIMARY KEY (workspace_id, dataset_id)
);
CREATE INDEX ix_workspace_datasets_dataset ON workspace_datasets (dataset_id);
-- 'customers' also gets a link to its group's workspace; this link without a time wins.
INSERT INTO workspace_datasets (workspace_id, dataset_id, added_at) VALUES
    (11, 2, NULL),
    (12, 5, '2023-05-01T00:00:00+00:00');

CREATE TABLE dataset_groups (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE dataset_group_members (group_id INTEGER, dataset_id INTEGER);
CREATE TABLE workspace_groups (workspace_id INTEGER, group_id INTEGER);

CREATE TABLE chats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    agent_service_id INTEGER NULL,
    profile TEXT NULL,
    workspace_id INTEGER NULL,
    dataset_group TEXT,
    messages_json TEXT NOT NULL DEFAULT '[]',
    tool_runs_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX ix_chats_dataset_group ON chats (dataset_group);
INSERT INTO chats (id, name, dataset_group, created_at, updated_at) VALUES
    (1, 'about sales', 'Sales', '2023-03-01T00:00:00+00:00', '2023-03-01T00:00:00+00:00'),
    (2, 'no group', '', '2023-03-01T00:00:00+00:00', '2023-03-01T00:00:00+00:00');

CREATE TABLE dataset_grants (
    dataset_id INTEGER NOT NULL,
    grantee_user_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    granted_by INTEGER,
    granted_at TEXT NOT NULL,
    PRIMARY KEY (dataset_id, grantee_user_id)
);
INSERT INTO dataset_grants (dataset_id, grantee_user_id, role, granted_at) VALUES
    (1, 2, 'viewer',   '2023-01-01T00:00:00+00:00'),
    (1, 3, 'exporter', '2023-01-01T00:00:00+00:00'),
    (1, 4, 'editor',   '2023-01-01T00:00:00+00:00'),
    (1, 5, 'admin',    '2023-01-01T00:00:00+00:00');

CREATE TABLE workspace_members (
    workspace_id INTEGER NOT NULL,
    member_user_id INTEGER NOT NULL,
    role TEXT NOT NULL,
    granted_by INTEGER,
    granted_at TEXT NOT NULL,
    PRIMARY KEY (workspace_id, member_user_id)
);
INSERT INTO workspace_members (workspace_id, member_user_id, role, granted_at) VALUES
    (10, 2, 'viewer',   '2023-01-01T00:00:00+00:00'),
    (10, 3, 'exporter', '2023-01-01T00:00:00+00:00'),
    (10, 4, 'editor',   '2023-01-01T00:00:00+00:00');

CREATE TABLE dataset_user_limits (
    dataset_id INTEGER NOT NULL REFERENCES datasets (id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    mask_mode TEXT NOT NULL DEFAULT 'none',
    updated_at TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id)
);
INSERT INTO dataset_user_limits (dataset_id, user_id, revision, mask_mode, updated_at) VALUES
    (1, 2, 3, 'rectangle', '2023-01-01T00:00:00+00:00'),
    (2, 2, 1, 'none',      '2023-01-01T00:00:00+00:00');
CREATE TABLE dataset_user_hidden_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
INSERT INTO dataset_user_hidden_columns VALUES (1, 2, 'c_salary'), (2, 2, 'c_email');
CREATE TABLE dataset_user_mask_rows (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    row_id INTEGER NOT NULL,
    PRIMARY KEY (dataset_id, user_id, row_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
INSERT INTO dataset_user_mask_rows VALUES (1, 2, 100), (1, 2, 101), (2, 2, 7);
CREATE TABLE dataset_user_mask_columns (
    dataset_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    column_id TEXT NOT NULL,
    PRIMARY KEY (dataset_id, user_id, column_id),
    FOREIGN KEY (dataset_id, user_id) REFERENCES dataset_user_limits (dataset_id, user_id) ON DELETE CASCADE
);
INSERT INTO dataset_user_mask_columns VALUES (1, 2, 'c_amount');

CREATE TABLE workspace_import_type_rule_settings (
    workspace_id INTEGER PRIMARY KEY REFERENCES workspaces (id) ON DELETE CASCADE,
    settings_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO workspace_import_type_rule_settings VALUES (10, '{"rules":[]}', '2023-01-01T00:00:00+00:00');

CREATE TABLE implementation_plans (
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
INSERT INTO implementation_plans (id, owner_user_id, workspace_id, chat_id, title, created_at, updated_at) VALUES
    (1, 1, 10, 1, 'Q1 plan', '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00'),
    (2, 1, 11, NULL, 'Q2 plan', '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00');
CREATE TABLE implementation_plan_revisions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_id INTEGER NOT NULL REFERENCES implementation_plans (id) ON DELETE CASCADE,
    revision INTEGER NOT NULL,
    content_markdown TEXT NOT NULL,
    steps_json TEXT NOT NULL DEFAULT '[]',
    source_message_index INTEGER NULL,
    created_at TEXT NOT NULL,
    UNIQUE (plan_id, revision)
);
INSERT INTO implementation_plan_revisions (plan_id, revision, content_markdown, created_at) VALUES
    (1, 1, '# plan', '2023-01-01T00:00:00+00:00'),
    (1, 2, '# plan v2', '2023-01-02T00:00:00+00:00');

-- A library table of the time: folders cascade from their workspace.
CREATE TABLE workspace_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
    parent_id INTEGER,
    name TEXT NOT NULL,
    UNIQUE (workspace_id, id),
    FOREIGN KEY (workspace_id, parent_id) REFERENCES workspace_folders (workspace_id, id) ON DELETE RESTRICT
);
INSERT INTO workspace_folders (id, workspace_id, parent_id, name) VALUES
    (1, 10, NULL, 'Reports'),
    (2, 10, 1, 'Monthly'),
    (3, 11, NULL, 'Inbox');
