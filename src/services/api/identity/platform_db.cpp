#include "services/api/identity/platform_db.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "services/api/identity/capabilities.hpp"

namespace korvane::api::identity {

namespace sq = platform::sqlite;

namespace {

constexpr std::string_view kUserSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT NOT NULL,
    display_name TEXT,
    is_admin INTEGER NOT NULL DEFAULT 0,
    preferred_locale TEXT NOT NULL DEFAULT 'ru',
    must_change_password INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    last_used_at TEXT NOT NULL,
    user_agent TEXT,
    ip TEXT
);
CREATE INDEX IF NOT EXISTS ix_sessions_user_id ON sessions (user_id);
CREATE INDEX IF NOT EXISTS ix_sessions_expires_at ON sessions (expires_at);
)sql";

constexpr std::string_view kGroupSchema = R"sql(
CREATE TABLE IF NOT EXISTS user_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    description TEXT,
    is_system INTEGER NOT NULL DEFAULT 0,
    members_visible INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_group_members (
    group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    added_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
    added_at TEXT NOT NULL,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS ix_user_group_members_user ON user_group_members (user_id, group_id);
)sql";

constexpr std::string_view kTriggerSchema = R"sql(
CREATE TRIGGER IF NOT EXISTS tr_users_join_default_group AFTER INSERT ON users FOR EACH ROW
BEGIN
    INSERT OR IGNORE INTO user_group_members (group_id, user_id, added_at)
    SELECT g.id, NEW.id, NEW.created_at FROM user_groups g WHERE lower(g.name) = 'default';
END;
)sql";

constexpr std::string_view kRoleSchema = R"sql(
CREATE TABLE IF NOT EXISTS capabilities (
    key TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT 'menu',
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS roles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    label TEXT NOT NULL,
    description TEXT,
    is_system INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS role_capabilities (
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    capability_key TEXT NOT NULL REFERENCES capabilities(key) ON DELETE CASCADE,
    PRIMARY KEY (role_id, capability_key)
);
CREATE INDEX IF NOT EXISTS ix_role_caps_cap ON role_capabilities (capability_key);
CREATE TABLE IF NOT EXISTS user_roles (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    granted_at TEXT,
    granted_by INTEGER,
    PRIMARY KEY (user_id, role_id)
);
CREATE INDEX IF NOT EXISTS ix_user_roles_role ON user_roles (role_id);
CREATE TABLE IF NOT EXISTS system_role_seed_revisions (
    revision TEXT PRIMARY KEY,
    applied_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kServiceSchema = R"sql(
CREATE TABLE IF NOT EXISTS api_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    scopes TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    last_used_at TEXT,
    expires_at TEXT,
    revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_api_tokens_user ON api_tokens (user_id);
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    actor_user_id INTEGER,
    action TEXT NOT NULL,
    resource TEXT,
    detail_json TEXT
);
CREATE INDEX IF NOT EXISTS ix_audit_actor ON audit_log (actor_user_id);
CREATE INDEX IF NOT EXISTS ix_audit_action ON audit_log (action);
CREATE TABLE IF NOT EXISTS mail_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    host TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 587,
    username TEXT,
    password_secret BLOB,
    tls_mode TEXT NOT NULL DEFAULT 'starttls',
    from_address TEXT NOT NULL DEFAULT '',
    from_display_name TEXT,
    reply_to TEXT,
    reset_url_base TEXT,
    timeout_secs INTEGER NOT NULL DEFAULT 15,
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS password_reset_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    used_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_prt_user ON password_reset_tokens (user_id);
CREATE TABLE IF NOT EXISTS mail_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
    reset_token_id INTEGER REFERENCES password_reset_tokens(id) ON DELETE SET NULL,
    recipient TEXT NOT NULL,
    payload_secret BLOB NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued','sending','retry','sent','dead')),
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT NOT NULL,
    message_expires_at TEXT,
    lease_token TEXT,
    lease_expires_at TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    sent_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_mail_outbox_ready ON mail_outbox (status, next_attempt_at, id);
CREATE INDEX IF NOT EXISTS ix_mail_outbox_user ON mail_outbox (user_id, id);
)sql";

constexpr std::string_view kInvitationSchema = R"sql(
CREATE TABLE IF NOT EXISTS user_invitations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL COLLATE NOCASE,
    display_name TEXT,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE RESTRICT,
    locale TEXT NOT NULL DEFAULT 'ru' CHECK (locale IN ('ru','en')),
    token_hash TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','accepted','revoked','expired')),
    invited_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
    accepted_user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
    expires_at TEXT NOT NULL,
    sent_count INTEGER NOT NULL DEFAULT 1,
    last_sent_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_user_invitations_status ON user_invitations (status, expires_at, id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_user_invitations_pending_email ON user_invitations (email) WHERE status = 'pending';
)sql";

// Adds a column that older files lack.
Status ensure_column(sq::Connection& conn, std::string_view table, std::string_view column, std::string_view alter) {
    KV_TRY(bool exists, conn.column_exists(table, column));
    if (!exists) KV_TRY_VOID(conn.exec_batch(alter));
    return {};
}

// The schema and the one-time repairs, on a locked connection inside one transaction, so a
// failure leaves the file as it was and the next start repeats the whole step.
Status migrate(sq::Connection& conn, Instant now_instant) {
    const std::string now = stored_time(now_instant);

    KV_TRY_VOID(conn.exec_batch(kUserSchema));
    KV_TRY_VOID(ensure_column(conn, "users", "is_deleted",
                              "ALTER TABLE users ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0;"));
    KV_TRY_VOID(ensure_column(conn, "users", "preferred_locale",
                              "ALTER TABLE users ADD COLUMN preferred_locale TEXT NOT NULL DEFAULT 'ru';"));
    KV_TRY_VOID(ensure_column(conn, "users", "must_change_password",
                              "ALTER TABLE users ADD COLUMN must_change_password INTEGER NOT NULL DEFAULT 0;"));

    KV_TRY_VOID(conn.exec_batch(kGroupSchema));
    KV_TRY(bool had_visibility, conn.column_exists("user_groups", "members_visible"));
    if (!had_visibility) {
        KV_TRY_VOID(conn.exec_batch("ALTER TABLE user_groups ADD COLUMN members_visible INTEGER NOT NULL DEFAULT 1;"));
    }
    // Checked first: an ignored insert would still use up an id of the AUTOINCREMENT sequence.
    KV_TRY(std::int64_t group_created,
           conn.exec_changes("INSERT OR IGNORE INTO user_groups (name, description, is_system, members_visible, "
                             "created_at, updated_at) SELECT 'Default', 'Default directory group for all users', "
                             "1, 0, ?1, ?1 WHERE NOT EXISTS (SELECT 1 FROM user_groups WHERE name = 'Default')",
                             now));
    if (!had_visibility) {
        KV_TRY_VOID(conn.exec("UPDATE user_groups SET members_visible=0 WHERE lower(name)='default'"));
    }
    if (group_created > 0) {
        KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO user_group_members (group_id, user_id, added_at) "
                              "SELECT g.id, u.id, ?1 FROM user_groups g CROSS JOIN users u "
                              "WHERE lower(g.name)='default' AND u.is_deleted=0",
                              now));
    }
    KV_TRY_VOID(conn.exec_batch(kTriggerSchema));
    KV_TRY_VOID(conn.exec_batch(kRoleSchema));
    KV_TRY_VOID(conn.exec_batch(kServiceSchema));
    KV_TRY_VOID(conn.exec_batch(kInvitationSchema));
    KV_TRY_VOID(ensure_column(conn, "mail_outbox", "invitation_id",
                              "ALTER TABLE mail_outbox ADD COLUMN invitation_id INTEGER "
                              "REFERENCES user_invitations(id) ON DELETE SET NULL;"));
    KV_TRY_VOID(conn.exec_batch("CREATE INDEX IF NOT EXISTS ix_mail_outbox_invitation ON mail_outbox (invitation_id, id);"));

    // A role of the earlier spreadsheet-user name becomes desk_operator, unless one exists already.
    KV_TRY(std::int64_t renamed,
           conn.exec_changes("UPDATE roles SET name='desk_operator', label='Desk Operator', is_system=1, updated_at=?1 "
                             "WHERE (lower(name) IN ('excel user','excel_user','excel-user') OR lower(label)='excel user') "
                             "AND NOT EXISTS (SELECT 1 FROM roles d WHERE lower(d.name)='desk_operator')",
                             now));
    if (renamed > 0) {
        static constexpr std::string_view kDeskKeys[] = {"menu.data",     "datasets.view", "datasets.create",
                                                         "datasets.edit", "browse.read",   "browse.write"};
        for (std::string_view key : kDeskKeys) {
            if (auto cap = find_capability(key)) {
                KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO capabilities (key, label, category, created_at) "
                                      "VALUES (?1, ?2, ?3, ?4)",
                                      cap->key, cap->label, cap->category, now));
            }
            KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO role_capabilities (role_id, capability_key) "
                                  "SELECT id, ?1 FROM roles WHERE lower(name)='desk_operator'",
                                  key));
        }
        KV_TRY_VOID(conn.exec("DELETE FROM role_capabilities WHERE role_id=( SELECT id FROM roles WHERE "
                              "lower(name)='desk_operator' ) AND capability_key LIKE 'menu.%' AND "
                              "capability_key<>'menu.data'"));
    }
    KV_TRY_VOID(conn.exec("UPDATE roles SET label='Desk Operator', updated_at=?1 "
                          "WHERE lower(name)='desk_operator' AND label<>'Desk Operator'",
                          now));

    KV_TRY(auto had_catalogs,
           conn.query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM capabilities WHERE key='menu.reference_catalogs')"));
    KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO capabilities (key, label, category, created_at) "
                          "VALUES ('menu.reference_catalogs', 'Reference catalogs', 'menu', ?1)",
                          now));
    if (had_catalogs.value_or(0) == 0) {
        KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO role_capabilities (role_id, capability_key) "
                              "SELECT rc.role_id, 'menu.reference_catalogs' FROM role_capabilities rc "
                              "JOIN roles r ON r.id=rc.role_id WHERE rc.capability_key='menu.data' "
                              "AND lower(r.name)<>'desk_operator'"));
    }
    return {};
}

}  // namespace

Result<std::optional<Instant>> api_token_expiry(std::optional<std::int64_t> expires_in_days, Instant now) {
    if (!expires_in_days || *expires_in_days <= 0) return std::optional<Instant>{};
    if (*expires_in_days > MAX_TOKEN_LIFETIME_DAYS) {
        return failf(ErrorKind::InvalidInput, "expires_in_days must be at most {}", MAX_TOKEN_LIFETIME_DAYS);
    }
    return std::optional<Instant>(now + std::chrono::seconds(*expires_in_days * 86'400));
}

std::string stored_time(Instant t) { return platform::time::stored(t); }

Instant read_time(std::string_view text, Instant fallback) {
    return platform::time::parse_rfc3339(text).value_or(fallback);
}

Instant PlatformDb::now() const {
    auto& env = env_ != nullptr ? *env_ : platform::env::system_env();
    return std::chrono::floor<std::chrono::microseconds>(Instant(env.now().time_since_epoch()));
}

Result<PlatformDb> PlatformDb::open(const std::string& path, platform::env::Env& env) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        if (auto st = platform::env::create_dirs(env, parent); !st) {
            return std::unexpected(std::move(st.error()).context(fmt::format("create {}", parent.string())));
        }
    }
    auto conn = sq::Connection::open(path);
    if (!conn) return std::unexpected(std::move(conn.error()).context(fmt::format("open sqlite at {}", path)));

    PlatformDb db;
    db.store_ = sq::Store(std::move(*conn));
    db.env_ = &env;
    const Instant now = db.now();
    KV_TRY_VOID(db.store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& c) { return migrate(c, now); }));
    return db;
}

}  // namespace korvane::api::identity
