#include "services/api/identity/platform_db.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "services/api/identity/test_support.hpp"

namespace korvane::api::identity {
namespace {

namespace sq = platform::sqlite;
using testing::TempDir;
using testing::dump_file;

std::vector<std::string> names(sq::Connection& conn, const char* type) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    (void)st->bind(1, type);
    while (*st->step()) out.push_back(st->text(0));
    return out;
}

std::vector<std::string> columns(sq::Connection& conn, const std::string& table) {
    std::vector<std::string> out;
    auto st = conn.prepare("PRAGMA table_info(" + table + ")");
    while (*st->step()) out.push_back(st->text(1));
    return out;
}

template <class T = std::int64_t>
T value(sq::Connection& conn, std::string_view sql) {
    auto v = conn.query_value<T>(sql);
    EXPECT_TRUE(v) << v.error().message();
    return v->value_or(T{});
}

TEST(PlatformDbOpen, FreshFileHasTheWholeSchemaAndReopeningChangesNothing) {
    TempDir dir;
    const std::string path = (dir.path() / "nested" / "deeper" / "platform.db").string();
    {
        auto db = PlatformDb::open(path);
        ASSERT_TRUE(db) << db.error().chain_text();
        ASSERT_TRUE(db->seed_capabilities_and_roles());
        ASSERT_TRUE(db->backfill_member_role());
    }
    auto conn = sq::Connection::open(path);
    ASSERT_TRUE(conn);
    EXPECT_EQ(names(*conn, "table"),
              (std::vector<std::string>{"api_tokens", "audit_log", "capabilities", "mail_config", "mail_outbox",
                                        "password_reset_tokens", "role_capabilities", "roles", "sessions",
                                        "system_role_seed_revisions", "user_group_members", "user_groups",
                                        "user_invitations", "user_roles", "users"}));
    EXPECT_EQ(names(*conn, "index"),
              (std::vector<std::string>{"ix_api_tokens_user", "ix_audit_action", "ix_audit_actor", "ix_mail_outbox_invitation",
                                        "ix_mail_outbox_ready", "ix_mail_outbox_user", "ix_prt_user", "ix_role_caps_cap",
                                        "ix_sessions_expires_at", "ix_sessions_user_id", "ix_user_group_members_user",
                                        "ix_user_invitations_status", "ix_user_roles_role",
                                        "ux_user_invitations_pending_email"}));
    EXPECT_EQ(names(*conn, "trigger"), std::vector<std::string>{"tr_users_join_default_group"});
    EXPECT_EQ(columns(*conn, "users"),
              (std::vector<std::string>{"id", "email", "password_hash", "display_name", "is_admin", "preferred_locale",
                                        "must_change_password", "created_at", "updated_at", "is_deleted"}));
    EXPECT_EQ(columns(*conn, "mail_outbox").back(), "invitation_id");
    EXPECT_EQ(value(*conn, "SELECT is_system * 10 + members_visible FROM user_groups WHERE name = 'Default'"), 10);

    const std::string before = dump_file(path);
    {
        auto db = PlatformDb::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->seed_capabilities_and_roles());
        EXPECT_EQ(*db->backfill_member_role(), 0);
    }
    EXPECT_EQ(dump_file(path), before);
}

TEST(PlatformDbOpen, BareFileNameOpensInTheWorkingDirectory) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto db = PlatformDb::open("platform.db");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(db) << db.error().chain_text();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "platform.db"));
}

TEST(PlatformDbOpen, UnwritableDirectoryNamesTheDirectory) {
    TempDir dir;
    const auto blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    auto db = PlatformDb::open((blocker / "sub" / "platform.db").string());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "create " + (blocker / "sub").string());
}

// A file of an early layout: users without the three later columns, groups without visibility and no
// default group, a role of the old spreadsheet-user name, no reference-catalogue capability and an
// outbox without invitations.
constexpr std::string_view kEarlyLayout = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL, display_name TEXT, is_admin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO users (email, password_hash, is_admin, created_at, updated_at) VALUES
  ('a@x.test', 'h', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('b@x.test', 'h', 0, '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00');
CREATE TABLE user_groups (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  description TEXT, is_system INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO user_groups (name, created_at, updated_at) VALUES ('Team', 't', 't');
CREATE TABLE capabilities (key TEXT PRIMARY KEY, label TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'menu',
  created_at TEXT NOT NULL);
INSERT INTO capabilities VALUES ('menu.data', 'Data', 'menu', 't'), ('menu.chat', 'Chat', 'menu', 't'),
  ('datasets.view', 'View datasets', 'action', 't');
CREATE TABLE roles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  label TEXT NOT NULL, description TEXT, is_system INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
INSERT INTO roles (id, name, label, created_at, updated_at) VALUES (5, 'Excel_User', 'Excel user', 't', 't'),
  (6, 'analyst', 'Analyst', 't', 't'), (7, 'chatter', 'Chatter', 't', 't');
CREATE TABLE role_capabilities (role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  capability_key TEXT NOT NULL REFERENCES capabilities(key) ON DELETE CASCADE, PRIMARY KEY (role_id, capability_key));
INSERT INTO role_capabilities VALUES (5, 'menu.data'), (5, 'menu.chat'), (5, 'datasets.view'), (6, 'menu.data'),
  (7, 'menu.chat');
CREATE TABLE user_roles (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE, granted_at TEXT, granted_by INTEGER,
  PRIMARY KEY (user_id, role_id));
INSERT INTO user_roles VALUES (2, 5, 't', NULL);
CREATE TABLE password_reset_tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL
  REFERENCES users(id) ON DELETE CASCADE, token_hash TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL, used_at TEXT);
CREATE TABLE mail_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  reset_token_id INTEGER REFERENCES password_reset_tokens(id) ON DELETE SET NULL, recipient TEXT NOT NULL,
  payload_secret BLOB NOT NULL, status TEXT NOT NULL DEFAULT 'queued', attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL, message_expires_at TEXT, lease_token TEXT, lease_expires_at TEXT,
  last_error TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, sent_at TEXT);
INSERT INTO mail_outbox (kind, user_id, recipient, payload_secret, next_attempt_at, created_at, updated_at)
  VALUES ('password_reset', 2, 'b@x.test', X'01', 't', 't', 't');
)sql";

std::vector<std::string> role_caps(sq::Connection& conn, std::int64_t role) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT capability_key FROM role_capabilities WHERE role_id = ?1 ORDER BY 1");
    (void)st->bind(1, role);
    while (*st->step()) out.push_back(st->text(0));
    return out;
}

TEST(PlatformDbOpen, EarlyLayoutIsUpgradedKeepingEveryRow) {
    TempDir dir;
    const std::string path = dir.file("platform.db");
    {
        auto legacy = sq::Connection::open(path);
        ASSERT_TRUE(legacy->exec_batch(kEarlyLayout));
    }
    auto db = PlatformDb::open(path);
    ASSERT_TRUE(db) << db.error().chain_text();
    auto conn = sq::Connection::open(path);

    EXPECT_EQ(columns(*conn, "users"),
              (std::vector<std::string>{"id", "email", "password_hash", "display_name", "is_admin", "created_at",
                                        "updated_at", "is_deleted", "preferred_locale", "must_change_password"}));
    EXPECT_EQ(value<std::string>(*conn, "SELECT group_concat(email || ':' || is_deleted || preferred_locale || "
                                        "must_change_password, ',') FROM users"),
              "a@x.test:0ru0,b@x.test:0ru0");
    // The existing group gets the column as visible; the new default group is hidden, and every
    // active user joins it.
    EXPECT_EQ(value<std::string>(*conn, "SELECT group_concat(name || ':' || members_visible || is_system, ',') "
                                        "FROM user_groups ORDER BY id"),
              "Team:10,Default:01");
    EXPECT_EQ(value(*conn, "SELECT count(*) FROM user_group_members m JOIN user_groups g ON g.id = m.group_id "
                           "WHERE g.name = 'Default'"),
              2);
    // The spreadsheet-user role keeps its id and members, is renamed, and its menu narrows to Data.
    EXPECT_EQ(value<std::string>(*conn, "SELECT name || '|' || label || '|' || is_system FROM roles WHERE id = 5"),
              "desk_operator|Desk Operator|1");
    EXPECT_EQ(role_caps(*conn, 5), (std::vector<std::string>{"browse.read", "browse.write", "datasets.create",
                                                             "datasets.edit", "datasets.view", "menu.data"}));
    EXPECT_EQ(value(*conn, "SELECT count(*) FROM user_roles WHERE user_id = 2 AND role_id = 5"), 1);
    // The reference-catalogue menu goes once to every other role holding Data.
    EXPECT_EQ(role_caps(*conn, 6), (std::vector<std::string>{"menu.data", "menu.reference_catalogs"}));
    EXPECT_EQ(role_caps(*conn, 7), std::vector<std::string>{"menu.chat"});
    EXPECT_EQ(value<std::string>(*conn, "SELECT recipient || '|' || ifnull(invitation_id, 'null') FROM mail_outbox"),
              "b@x.test|null");

    // A later removal of the reference-catalogue grant is not undone, and nothing else moves.
    ASSERT_TRUE(conn->exec("DELETE FROM role_capabilities WHERE role_id = 6 AND capability_key = 'menu.reference_catalogs'"));
    const std::string before = dump_file(path);
    ASSERT_TRUE(PlatformDb::open(path));
    EXPECT_EQ(dump_file(path), before);
}

TEST(PlatformDbOpen, LegacyRoleBesideDeskOperatorStaysAndDeletedUsersAreNotEnrolled) {
    TempDir dir;
    const std::string path = dir.file("platform.db");
    {
        auto legacy = sq::Connection::open(path);
        ASSERT_TRUE(legacy->exec_batch(R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL, display_name TEXT, is_admin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0);
INSERT INTO users (email, password_hash, created_at, updated_at, is_deleted) VALUES
  ('live@x.test', 'h', 't', 't', 0), ('gone@x.test', 'h', 't', 't', 1);
CREATE TABLE roles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  label TEXT NOT NULL, description TEXT, is_system INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
INSERT INTO roles (id, name, label, created_at, updated_at) VALUES (1, 'excel user', 'Excel user', 't', 't'),
  (2, 'DESK_OPERATOR', 'Desk ops', 't', 't');
)sql"));
    }
    ASSERT_TRUE(PlatformDb::open(path));
    auto conn = sq::Connection::open(path);
    EXPECT_EQ(value<std::string>(*conn, "SELECT group_concat(name || '|' || label, ',') FROM roles ORDER BY id"),
              "excel user|Excel user,DESK_OPERATOR|Desk Operator");
    EXPECT_EQ(value<std::string>(*conn, "SELECT group_concat(u.email) FROM user_group_members m JOIN users u "
                                        "ON u.id = m.user_id"),
              "live@x.test");
    // A user inserted from now on joins the default group through the trigger, at its creation time.
    ASSERT_TRUE(conn->exec("INSERT INTO users (email, password_hash, created_at, updated_at) VALUES ('new@x.test', "
                           "'h', 'c', 'c')"));
    EXPECT_EQ(value<std::string>(*conn, "SELECT m.added_at FROM user_group_members m JOIN users u ON u.id = m.user_id "
                                        "WHERE u.email = 'new@x.test'"),
              "c");
}

}  // namespace
}  // namespace korvane::api::identity
