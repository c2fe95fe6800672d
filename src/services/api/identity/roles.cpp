// Roles and their capability lists; role grants to users.
#include <set>

#include <fmt/format.h>

#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/capabilities.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Connection;
using platform::sqlite::Statement;
using platform::sqlite::TxKind;

namespace {

constexpr std::string_view kRoleColumns = "r.id, r.name, r.label, r.description, r.is_system";

Result<std::vector<std::string>> role_capabilities_on(Connection& c, std::int64_t role_id) {
    KV_TRY(auto st, c.prepare("SELECT capability_key FROM role_capabilities WHERE role_id=?1 ORDER BY capability_key"));
    KV_TRY_VOID(st.bind(1, role_id));
    std::vector<std::string> out;
    for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        out.push_back(st.text(0));
    }
    return out;
}

// Rows of (id, name, label, description, is_system), each filled with its capabilities.
Result<std::vector<Role>> roles_from(Connection& c, Statement& st) {
    std::vector<Role> out;
    for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        out.push_back(Role{st.int64(0), st.text(1), st.text(2), st.opt_text(3), st.int64(4) != 0, {}});
    }
    for (auto& r : out) {
        KV_TRY(r.capabilities, role_capabilities_on(c, r.id));
    }
    return out;
}

Result<std::optional<Role>> role_by_id_on(Connection& c, std::int64_t role_id) {
    KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM roles r WHERE r.id=?1", kRoleColumns)));
    KV_TRY_VOID(st.bind(1, role_id));
    KV_TRY(auto roles, roles_from(c, st));
    if (roles.empty()) return std::optional<Role>{};
    return std::optional<Role>(std::move(roles.front()));
}

// Unaccepted and repeated keys are dropped without an error.
Status replace_role_capabilities_on(Connection& c, std::int64_t role_id, const std::vector<std::string>& keys) {
    KV_TRY_VOID(c.exec("DELETE FROM role_capabilities WHERE role_id=?1", role_id));
    std::set<std::string_view> taken;
    for (const auto& k : keys) {
        if (!is_accepted_capability(k) || !taken.insert(k).second) continue;
        KV_TRY_VOID(c.exec("INSERT OR IGNORE INTO role_capabilities (role_id, capability_key) VALUES (?1, ?2)",
                           role_id, k));
    }
    return {};
}

Status check_grant_limit(const std::vector<std::string>& requested, const std::vector<std::string>& current,
                         const std::optional<std::vector<std::string>>& granter_keys) {
    if (!granter_keys) return {};
    auto beyond = capabilities_beyond(requested, current, *granter_keys);
    if (beyond.empty()) return {};
    return std::unexpected(
        Error(ErrorKind::PermissionDenied, fmt::format("capability not held: {}", fmt::join(beyond, ", ")))
            .with_code("capability_not_held"));
}

std::optional<std::string> blank_to_none(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

Result<std::vector<Role>> PlatformDb::list_roles() const {
    return store_.with([&](Connection& c) -> Result<std::vector<Role>> {
        KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM roles r ORDER BY r.is_system DESC, r.id", kRoleColumns)));
        return roles_from(c, st);
    });
}

Result<std::optional<Role>> PlatformDb::role_by_id(std::int64_t role_id) const {
    return store_.with([&](Connection& c) { return role_by_id_on(c, role_id); });
}

Result<Role> PlatformDb::create_role(const NewRole& role,
                                     const std::optional<std::vector<std::string>>& granter_keys) const {
    KV_TRY_VOID(check_grant_limit(role.capabilities, {}, granter_keys));
    const std::string stamp = stored_time(now());
    const std::string name = detail::trimmed(role.name);
    const std::string label = detail::trimmed(role.label);
    std::optional<std::string> description;
    if (role.description) description = blank_to_none(detail::trimmed(*role.description));
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<Role> {
        KV_TRY_VOID(c.exec("INSERT INTO roles (name, label, description, is_system, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, 0, ?4, ?4)",
                           name, label, description, stamp));
        const std::int64_t id = c.last_insert_rowid();
        KV_TRY_VOID(replace_role_capabilities_on(c, id, role.capabilities));
        KV_TRY(auto stored, role_by_id_on(c, id));
        if (!stored) return fail(ErrorKind::Internal, "role just inserted exists");
        return std::move(*stored);
    });
}

Result<std::optional<Role>> PlatformDb::update_role(std::int64_t role_id, const RoleChanges& changes,
                                                    const std::optional<std::vector<std::string>>& granter_keys) const {
    const std::string stamp = stored_time(now());
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::optional<Role>> {
        KV_TRY(auto exists, c.query_value<std::int64_t>("SELECT 1 FROM roles WHERE id=?1", role_id));
        if (!exists) return std::optional<Role>{};
        if (changes.label) {
            KV_TRY_VOID(c.exec("UPDATE roles SET label=?1, updated_at=?2 WHERE id=?3", detail::trimmed(*changes.label),
                               stamp, role_id));
        }
        if (changes.description) {
            KV_TRY_VOID(c.exec("UPDATE roles SET description=?1, updated_at=?2 WHERE id=?3",
                               blank_to_none(detail::trimmed(*changes.description)), stamp, role_id));
        }
        if (changes.capabilities) {
            KV_TRY(auto current, role_capabilities_on(c, role_id));
            KV_TRY_VOID(check_grant_limit(*changes.capabilities, current, granter_keys));
            KV_TRY_VOID(replace_role_capabilities_on(c, role_id, *changes.capabilities));
            KV_TRY_VOID(c.exec("UPDATE roles SET updated_at=?1 WHERE id=?2", stamp, role_id));
        }
        KV_TRY(auto stored, role_by_id_on(c, role_id));
        if (!stored) return fail(ErrorKind::Internal, "role exists");
        return stored;
    });
}

Result<RoleDeleteOutcome> PlatformDb::delete_role(std::int64_t role_id) const {
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<RoleDeleteOutcome> {
        KV_TRY(auto sys, c.query_value<std::int64_t>("SELECT is_system FROM roles WHERE id=?1", role_id));
        if (!sys) return RoleDeleteOutcome::NotFound;
        if (*sys != 0) return RoleDeleteOutcome::SystemRole;
        KV_TRY_VOID(c.exec("DELETE FROM roles WHERE id=?1", role_id));
        return RoleDeleteOutcome::Deleted;
    });
}

Result<std::vector<Role>> PlatformDb::roles_of_user(std::int64_t user_id) const {
    return store_.with([&](Connection& c) -> Result<std::vector<Role>> {
        KV_TRY(auto st, c.prepare(fmt::format("SELECT {} FROM roles r JOIN user_roles ur ON ur.role_id=r.id "
                                              "JOIN users u ON u.id=ur.user_id "
                                              "WHERE ur.user_id=?1 AND u.is_deleted=0 ORDER BY r.is_system DESC, r.id",
                                              kRoleColumns)));
        KV_TRY_VOID(st.bind(1, user_id));
        return roles_from(c, st);
    });
}

Result<RoleAssignOutcome> PlatformDb::assign_role(std::int64_t user_id, std::int64_t role_id) const {
    const std::string stamp = stored_time(now());
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<RoleAssignOutcome> {
        KV_TRY(auto user, c.query_value<std::int64_t>("SELECT 1 FROM users WHERE id=?1 AND is_deleted=0", user_id));
        if (!user) return RoleAssignOutcome::UserNotFound;
        KV_TRY(auto role, c.query_value<std::int64_t>("SELECT 1 FROM roles WHERE id=?1", role_id));
        if (!role) return RoleAssignOutcome::RoleNotFound;
        KV_TRY_VOID(c.exec("INSERT OR IGNORE INTO user_roles (user_id, role_id, granted_at) VALUES (?1, ?2, ?3)",
                           user_id, role_id, stamp));
        return RoleAssignOutcome::Assigned;
    });
}

Status PlatformDb::assign_member_role(std::int64_t user_id) const {
    const std::string stamp = stored_time(now());
    return store_.with([&](Connection& c) -> Status {
        KV_TRY(auto member, member_role_id(c));
        return c.exec("INSERT OR IGNORE INTO user_roles (user_id, role_id, granted_at) VALUES (?1, ?2, ?3)", user_id,
                      member, stamp);
    });
}

Result<bool> PlatformDb::unassign_role(std::int64_t user_id, std::int64_t role_id) const {
    return store_.with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM user_roles WHERE user_id=?1 AND role_id=?2", user_id, role_id));
        return n > 0;
    });
}

Result<std::vector<std::string>> PlatformDb::role_capabilities(std::int64_t role_id) const {
    return store_.with([&](Connection& c) { return role_capabilities_on(c, role_id); });
}

}  // namespace korvane::api::identity
