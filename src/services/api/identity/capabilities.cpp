#include "services/api/identity/capabilities.hpp"

#include <algorithm>

#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

namespace sq = platform::sqlite;

const std::array<Capability, 15> MENU_CAPABILITIES = {{
    {"menu.dashboard", "Dashboard", "menu"},
    {"menu.chat", "Chat", "menu"},
    {"menu.commands", "Commands", "menu"},
    {"menu.services", "Services", "menu"},
    {"menu.insights", "Insights", "menu"},
    {"menu.research", "Research", "menu"},
    {"menu.data", "Data", "menu"},
    {"menu.reference_catalogs", "Reference catalogs", "menu"},
    {"menu.tools", "Tools", "menu"},
    {"menu.pipelines", "Pipelines", "menu"},
    {"menu.runspaces", "Data design", "menu"},
    {"menu.integrations", "Integrations", "menu"},
    {"menu.schema", "Schema", "menu"},
    {"menu.agent_v4", "agent_v4", "menu"},
    {"menu.agent_v5", "Agent V5 Studio", "menu"},
}};

const std::array<Capability, 33> ACTION_CAPABILITIES = {{
    {"platform.admin", "Platform administrator (all capabilities)", "action"},
    {"users.manage", "Manage users", "action"},
    {"roles.manage", "Manage roles", "action"},
    {"audit.read", "Read the audit log", "action"},
    {"smtp.manage", "Configure mail / SMTP", "action"},
    {"services.view", "View services", "action"},
    {"services.start_stop", "Start and stop services", "action"},
    {"services.create_delete", "Create and delete services", "action"},
    {"services.config_edit", "Edit service configuration", "action"},
    {"services.view_secrets", "View service secrets", "action"},
    {"services.use", "Call services through the API gateway", "action"},
    {"datasets.view", "View datasets", "action"},
    {"datasets.create", "Create datasets", "action"},
    {"datasets.edit", "Edit datasets", "action"},
    {"datasets.export", "Export datasets", "action"},
    {"datasets.share", "Share datasets", "action"},
    {"datasets.delete", "Delete datasets", "action"},
    {"data_sources.manage", "Manage data-source profiles", "action"},
    {"data_sources.use", "Connect to data sources", "action"},
    {"browse.read", "Read grid data", "action"},
    {"browse.write", "Write grid data", "action"},
    {"system.tuning", "Change runtime tuning", "action"},
    {"system.update", "Apply software updates", "action"},
    {"commands.run", "Run server commands", "action"},
    {"tools.run", "Run data tools", "action"},
    {"tools.manage", "Govern data tools", "action"},
    {"usage.manage", "Govern usage telemetry", "action"},
    {"agent.run", "Use the agent", "action"},
    {"agent.run_infra_tools", "Let the agent operate services", "action"},
    {"research.read", "Read research studies and results", "action"},
    {"research.edit", "Create and edit research studies", "action"},
    {"research.run", "Run and cancel research methods", "action"},
    {"research.publish", "Publish research results", "action"},
}};

namespace {

constexpr std::string_view kDeskOperator[] = {"menu.data",           "datasets.view",    "datasets.create",
                                              "datasets.edit",       "data_sources.manage", "data_sources.use",
                                              "browse.read",         "browse.write"};
constexpr std::string_view kDataDesigner[] = {
    "menu.dashboard", "menu.chat",        "menu.services",       "menu.insights",    "menu.research",
    "menu.data",      "menu.reference_catalogs", "menu.tools",   "menu.pipelines",   "menu.runspaces",
    "menu.agent_v5",  "services.view",    "services.use",        "datasets.view",    "datasets.create",
    "datasets.edit",  "datasets.export",  "data_sources.manage", "data_sources.use", "browse.read",
    "browse.write",   "tools.run",        "agent.run",           "research.read",    "research.edit",
    "research.run",   "research.publish"};
constexpr std::string_view kDataAnalyst[] = {"menu.dashboard", "menu.insights", "menu.research",
                                             "menu.data",      "datasets.view", "browse.read",
                                             "research.read",  "research.edit", "research.run"};
constexpr std::string_view kServiceOperator[] = {"menu.services", "services.view", "services.start_stop",
                                                 "services.config_edit", "services.view_secrets"};
constexpr std::string_view kAuditor[] = {"menu.dashboard", "menu.services", "menu.data",
                                         "audit.read",     "services.view", "datasets.view"};

constexpr std::string_view kRoleGrant = "INSERT OR IGNORE INTO role_capabilities (role_id, capability_key) VALUES (?1, ?2)";
constexpr std::string_view kRecordRevision = "INSERT INTO system_role_seed_revisions (revision, applied_at) VALUES (?1, ?2)";

std::vector<std::string> sorted_unique(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

template <std::size_t N>
std::vector<std::string> all_keys(const std::array<Capability, N>& catalogue) {
    std::vector<std::string> keys;
    for (const auto& c : catalogue) keys.emplace_back(c.key);
    return sorted_unique(std::move(keys));
}

Result<std::vector<std::string>> role_keys(sq::Connection& conn, std::int64_t user_id) {
    KV_TRY(auto st, conn.prepare("SELECT DISTINCT rc.capability_key FROM user_roles ur JOIN role_capabilities rc "
                                 "ON rc.role_id = ur.role_id WHERE ur.user_id = ?1"));
    KV_TRY_VOID(st.bind(1, user_id));
    std::vector<std::string> keys;
    while (true) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        keys.push_back(st.text(0));
    }
    return keys;
}

// Inserts a role and its grants; the caller has checked that no role has the name.
Status create_role(sq::Connection& conn, std::string_view name, std::string_view label, std::string_view description,
                   std::span<const std::string_view> keys, const std::string& now) {
    KV_TRY_VOID(conn.exec("INSERT INTO roles (name, label, description, is_system, created_at, updated_at) "
                          "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
                          name, label, description, now));
    const std::int64_t id = conn.last_insert_rowid();
    for (std::string_view key : keys) KV_TRY_VOID(conn.exec(kRoleGrant, id, key));
    return {};
}

}  // namespace

const std::array<SystemRole, 5> SYSTEM_ROLES = {{
    {"desk_operator", "Desk Operator", "Work with datasets and import Excel/CSV files in the Data section.",
     kDeskOperator},
    {"data_designer", "Data Designer",
     "Design, compare, transform, and analyze datasets in Runspaces using data tools, pipelines, Agent V5, and its "
     "approved MCP tools.",
     kDataDesigner},
    {"data_analyst", "Data Analyst",
     "Explore datasets and build saved Insights from the Dashboard without data-editing or platform-administration "
     "access.",
     kDataAnalyst},
    {"service_operator", "Service Operator", "Operate existing services: view, start/stop, edit config, view secrets.",
     kServiceOperator},
    {"auditor", "Auditor", "Read the audit log and view services and datasets (read-only).", kAuditor},
}};

std::optional<Capability> find_capability(std::string_view key) {
    for (const auto& c : MENU_CAPABILITIES) {
        if (c.key == key) return c;
    }
    for (const auto& c : ACTION_CAPABILITIES) {
        if (c.key == key) return c;
    }
    return std::nullopt;
}

bool is_menu_capability(std::string_view key) {
    return std::any_of(MENU_CAPABILITIES.begin(), MENU_CAPABILITIES.end(), [&](const auto& c) { return c.key == key; });
}

bool is_action_capability(std::string_view key) {
    return std::any_of(ACTION_CAPABILITIES.begin(), ACTION_CAPABILITIES.end(),
                       [&](const auto& c) { return c.key == key; });
}

Result<std::int64_t> member_role_id(sq::Connection& conn) {
    constexpr std::string_view kContext = "member role not seeded — call seed_capabilities_and_roles first";
    auto id = conn.query_value<std::int64_t>("SELECT id FROM roles WHERE name = 'member'");
    if (!id) return std::unexpected(std::move(id.error()).context(std::string(kContext)));
    if (!*id) return fail(ErrorKind::NotFound, std::string(kContext));
    return **id;
}

Result<bool> seed_revision_applied(sq::Connection& conn, std::string_view revision) {
    KV_TRY(auto v, conn.query_value<std::int64_t>(
                       "SELECT EXISTS(SELECT 1 FROM system_role_seed_revisions WHERE revision=?1)", revision));
    return v.value_or(0) != 0;
}

Status PlatformDb::seed_capabilities_and_roles() const {
    const std::string now = stored_time(this->now());
    return store_.with([&](sq::Connection& conn) -> Status {
        // Labels and categories follow the catalogue at every start; created_at keeps its first value.
        auto upsert = [&](const Capability& c) {
            return conn.exec("INSERT INTO capabilities (key, label, category, created_at) VALUES (?1, ?2, ?3, ?4) "
                             "ON CONFLICT(key) DO UPDATE SET label = excluded.label, category = excluded.category",
                             c.key, c.label, c.category, now);
        };
        for (const auto& c : MENU_CAPABILITIES) KV_TRY_VOID(upsert(c));
        for (const auto& c : ACTION_CAPABILITIES) KV_TRY_VOID(upsert(c));

        KV_TRY(auto member, conn.query_value<std::int64_t>("SELECT id FROM roles WHERE name = 'member'"));
        if (!member) {
            KV_TRY_VOID(conn.exec("INSERT INTO roles (name, label, description, is_system, created_at, updated_at) "
                                  "VALUES ('member', 'Member', 'Default role — full menu access', 1, ?1, ?1)",
                                  now));
            const std::int64_t id = conn.last_insert_rowid();
            for (const auto& c : MENU_CAPABILITIES) KV_TRY_VOID(conn.exec(kRoleGrant, id, c.key));
        }

        for (const auto& role : SYSTEM_ROLES) {
            KV_TRY(auto found, conn.query_value<std::int64_t>("SELECT id FROM roles WHERE name = ?1", role.name));
            if (!found) KV_TRY_VOID(identity::create_role(conn, role.name, role.label, role.description, role.capabilities, now));
        }

        // One-shot grants for preset roles made by earlier versions; each runs once, so a grant an
        // administrator later removes stays removed.
        constexpr std::string_view kGrantByName =
            "INSERT OR IGNORE INTO role_capabilities (role_id, capability_key) SELECT id, ?1 FROM roles WHERE name=?2";
        struct Grant {
            std::string_view role;
            std::string_view key;
        };
        struct Revision {
            std::string_view name;
            std::vector<Grant> grants;
        };
        const Revision revisions[] = {
            {"system-role.data-designer.dashboard-and-recipes.v1", {{"data_designer", "menu.dashboard"}}},
            {"system-role.data-sources.postgres.v1",
             {{"desk_operator", "data_sources.manage"},
              {"desk_operator", "data_sources.use"},
              {"data_designer", "data_sources.manage"},
              {"data_designer", "data_sources.use"}}},
            {"menu.research.from-insights.v1", {}},
            {"system-role.research-actions.v1",
             {{"data_designer", "research.read"},
              {"data_designer", "research.edit"},
              {"data_designer", "research.run"},
              {"data_analyst", "research.read"},
              {"data_analyst", "research.edit"},
              {"data_analyst", "research.run"},
              {"data_designer", "research.publish"}}},
        };
        for (const auto& rev : revisions) {
            KV_TRY(bool applied, seed_revision_applied(conn, rev.name));
            if (applied) continue;
            if (rev.name == "menu.research.from-insights.v1") {
                KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO role_capabilities(role_id,capability_key) SELECT "
                                      "role_id,'menu.research' FROM role_capabilities WHERE "
                                      "capability_key='menu.insights'"));
            }
            for (const auto& g : rev.grants) KV_TRY_VOID(conn.exec(kGrantByName, g.key, g.role));
            KV_TRY_VOID(conn.exec(kRecordRevision, rev.name, now));
        }
        return {};
    });
}

Result<std::int64_t> PlatformDb::backfill_member_role() const {
    const std::string now = stored_time(this->now());
    return store_.with([&](sq::Connection& conn) -> Result<std::int64_t> {
        KV_TRY(std::int64_t member, member_role_id(conn));
        return conn.exec_changes(
            "INSERT OR IGNORE INTO user_roles (user_id, role_id, granted_at) SELECT u.id, ?1, ?2 FROM users u "
            "WHERE u.is_deleted = 0 AND u.is_admin = 0 AND NOT EXISTS (SELECT 1 FROM user_roles ur WHERE "
            "ur.user_id = u.id)",
            member, now);
    });
}

Status PlatformDb::ensure_builtin_viewer_role(const std::vector<std::string>& keys, std::int64_t user_id) const {
    const std::string now = stored_time(this->now());
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Status {
        KV_TRY(auto found, conn.query_value<std::int64_t>("SELECT id FROM roles WHERE name = 'builtin_viewer'"));
        std::int64_t id = 0;
        if (found) {
            id = *found;
            KV_TRY_VOID(conn.exec("DELETE FROM role_capabilities WHERE role_id = ?1", id));
            KV_TRY_VOID(conn.exec("UPDATE roles SET updated_at = ?2 WHERE id = ?1", id, now));
        } else {
            KV_TRY_VOID(conn.exec("INSERT INTO roles (name, label, description, is_system, created_at, updated_at) "
                                  "VALUES ('builtin_viewer', 'Built-in user', 'Capabilities of the built-in user', 1, "
                                  "?1, ?1)",
                                  now));
            id = conn.last_insert_rowid();
        }
        for (const auto& key : keys) {
            if (!is_menu_capability(key) && !is_action_capability(key)) continue;
            KV_TRY_VOID(conn.exec(kRoleGrant, id, key));
        }
        KV_TRY_VOID(conn.exec("DELETE FROM user_roles WHERE user_id = ?1 AND role_id <> ?2", user_id, id));
        return conn.exec("INSERT OR IGNORE INTO user_roles (user_id, role_id, granted_at) VALUES (?1, ?2, ?3)", user_id,
                         id, now);
    });
}

Result<std::vector<std::string>> PlatformDb::user_capabilities(const User& user) const {
    if (user.is_admin) return all_keys(ACTION_CAPABILITIES);
    KV_TRY(auto keys, store_.with([&](sq::Connection& conn) { return role_keys(conn, user.id); }));
    std::erase_if(keys, [](const std::string& k) { return !is_action_capability(k); });
    keys.emplace_back("services.use");
    keys.emplace_back("tools.run");
    return sorted_unique(std::move(keys));
}

Result<std::vector<std::string>> PlatformDb::user_menu_capabilities(const User& user) const {
    if (user.is_admin) return all_keys(MENU_CAPABILITIES);
    KV_TRY(auto keys, store_.with([&](sq::Connection& conn) { return role_keys(conn, user.id); }));
    std::erase_if(keys, [](const std::string& k) { return !is_menu_capability(k); });
    if (keys.empty()) return all_keys(MENU_CAPABILITIES);
    return sorted_unique(std::move(keys));
}

Result<bool> PlatformDb::user_has_capability(const User& user, std::string_view key) const {
    if (user.is_admin) return true;
    KV_TRY(auto keys, user_capabilities(user));
    return std::binary_search(keys.begin(), keys.end(), key);
}

}  // namespace korvane::api::identity
