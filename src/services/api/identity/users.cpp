#include <openssl/rand.h>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "services/api/identity/capabilities.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

namespace sq = platform::sqlite;

namespace {

constexpr std::string_view kUserColumns =
    "SELECT id, email, display_name, is_admin, created_at, updated_at, must_change_password FROM users ";

std::string trimmed(std::string_view s) { return std::string(platform::text::trim_unicode_ws(s)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

template <class... A>
Result<std::optional<User>> query_user(sq::Connection& conn, Instant now, std::string_view sql, const A&... args) {
    KV_TRY(auto st, conn.prepare(sql));
    KV_TRY_VOID(st.bind_all(args...));
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<User>{};
    return std::optional<User>(user_from_row(st, 0, now));
}

Result<User> insert_user(sq::Connection& conn, const NewUser& u, bool is_admin, Instant now) {
    const std::string email = trimmed(u.email);
    KV_TRY_VOID(conn.exec("INSERT INTO users (email, password_hash, display_name, is_admin, preferred_locale, "
                          "must_change_password, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                          email, u.password_hash, u.display_name, is_admin, u.preferred_locale,
                          u.must_change_password, stored_time(now)));
    return User{conn.last_insert_rowid(), email, u.display_name, is_admin, u.must_change_password, now, now};
}

// A version-4 UUID in its 36-character text form.
Result<std::string> random_uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return fail("random bytes unavailable");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

}  // namespace

User user_from_row(const sq::Statement& st, int first, Instant now) {
    return User{
        .id = st.int64(first),
        .email = st.text(first + 1),
        .display_name = st.opt_text(first + 2),
        .is_admin = st.int64(first + 3) != 0,
        .must_change_password = st.int64(first + 6) != 0,
        .created_at = read_time(st.text(first + 4), now),
        .updated_at = read_time(st.text(first + 5), now),
    };
}

Result<std::int64_t> count_active_admins(sq::Connection& conn) {
    KV_TRY(auto n, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE is_admin = 1 AND is_deleted = 0"));
    return n.value_or(0);
}

Status retire_password_reset_mail(sq::Connection& conn, std::int64_t user_id, std::string_view now_text,
                                  std::string_view reason) {
    return conn.exec("UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, "
                     "lease_expires_at=NULL, last_error=?3, updated_at=?1 WHERE user_id=?2 AND "
                     "kind='password_reset' AND status IN ('queued','retry','sending','dead')",
                     now_text, user_id, reason);
}

Result<std::optional<User>> PlatformDb::user_by_id(std::int64_t id) const {
    const Instant t = now();
    return store_.with([&](sq::Connection& conn) {
        return query_user(conn, t, std::string(kUserColumns) + "WHERE id = ?1 AND is_deleted = 0", id);
    });
}

Result<std::optional<User>> PlatformDb::user_by_email(std::string_view email) const {
    const Instant t = now();
    const std::string e = trimmed(email);
    return store_.with([&](sq::Connection& conn) {
        return query_user(conn, t, std::string(kUserColumns) + "WHERE email = ?1 AND is_deleted = 0", e);
    });
}

Result<std::optional<UserSecret>> PlatformDb::users_by_email_secret(std::string_view email) const {
    const Instant t = now();
    const std::string e = trimmed(email);
    return store_.with([&](sq::Connection& conn) -> Result<std::optional<UserSecret>> {
        KV_TRY(auto st, conn.prepare("SELECT id, email, display_name, is_admin, created_at, updated_at, "
                                     "must_change_password, password_hash FROM users WHERE email = ?1 AND "
                                     "is_deleted = 0"));
        KV_TRY_VOID(st.bind(1, e));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<UserSecret>{};
        return std::optional<UserSecret>(UserSecret{user_from_row(st, 0, t), st.text(7)});
    });
}

namespace {
// Active accounts, without the one whose address is `except_email` (ASCII case ignored) when given.
Result<std::optional<std::int64_t>> count_active_users(sq::Connection& conn, std::string_view except_email) {
    if (except_email.empty()) return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE is_deleted = 0");
    return conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM users WHERE is_deleted = 0 AND email <> ?1 COLLATE NOCASE", std::string(except_email));
}
}  // namespace

Result<std::int64_t> PlatformDb::count_users(std::string_view except_email) const {
    return store_.with([&](sq::Connection& conn) -> Result<std::int64_t> {
        KV_TRY(auto n, count_active_users(conn, except_email));
        return n.value_or(0);
    });
}

Result<User> PlatformDb::create_user(const NewUser& user) const {
    const Instant t = now();
    return store_.with([&](sq::Connection& conn) { return insert_user(conn, user, user.is_admin, t); });
}

Result<std::optional<RegisteredUser>> PlatformDb::create_first_admin_or_user(const NewUser& user,
                                                                             bool caller_is_admin,
                                                                             std::string_view except_email) const {
    const Instant t = now();
    // The count and the insert share one write lock, so two first registrations cannot both
    // become administrators.
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Result<std::optional<RegisteredUser>> {
        KV_TRY(auto count, count_active_users(conn, except_email));
        const bool bootstrap = count.value_or(0) == 0;
        if (!bootstrap && !caller_is_admin) return std::optional<RegisteredUser>{};
        KV_TRY(User created, insert_user(conn, user, bootstrap, t));
        if (!bootstrap) {
            KV_TRY(std::int64_t member, member_role_id(conn));
            KV_TRY_VOID(conn.exec("INSERT OR IGNORE INTO user_roles (user_id, role_id, granted_at) VALUES (?1, ?2, ?3)",
                                  created.id, member, stored_time(t)));
        }
        return std::optional<RegisteredUser>(RegisteredUser{std::move(created), bootstrap});
    });
}

Result<User> PlatformDb::ensure_builtin_user(std::string_view email, std::string_view display_name) const {
    KV_TRY(auto found, user_by_email(email));
    if (found) {
        if (found->display_name == display_name) return *found;
        KV_TRY(auto changed, update_user(found->id, UserPatch{.display_name = std::string(display_name)}));
        if (changed.user) return *changed.user;
        return *found;
    }
    // A password nobody is told: the account cannot be signed into with one.
    KV_TRY(std::string secret, with_context(random_uuid(), "built-in user password"));
    KV_TRY(std::string hash, with_context(hash_password(secret), "built-in user password"));
    return create_user(NewUser{.email = std::string(email),
                               .password_hash = std::move(hash),
                               .display_name = std::string(display_name),
                               .is_admin = false,
                               .preferred_locale = "ru",
                               .must_change_password = false});
}

Result<UserChangeOutcome> PlatformDb::update_user(std::int64_t id, const UserPatch& patch) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Result<UserChangeOutcome> {
        KV_TRY(auto st, conn.prepare("SELECT email, display_name, is_admin FROM users WHERE id = ?1 AND is_deleted = 0"));
        KV_TRY_VOID(st.bind(1, id));
        KV_TRY(bool row, st.step());
        if (!row) return UserChangeOutcome::not_found();
        const std::string stored_email = st.text(0);
        const std::optional<std::string> stored_name = st.opt_text(1);
        const bool stored_admin = st.int64(2) != 0;
        st = {};

        // The count and the demotion share one write lock: two demotions of the last two
        // administrators cannot both pass.
        if (stored_admin && patch.is_admin == false) {
            KV_TRY(std::int64_t admins, count_active_admins(conn));
            if (admins <= 1) return UserChangeOutcome::last_admin();
        }
        const std::string email = patch.email ? trimmed(*patch.email) : stored_email;
        std::optional<std::string> name = stored_name;
        if (patch.display_name) {
            std::string n = trimmed(*patch.display_name);
            name = n.empty() ? std::nullopt : std::optional<std::string>(std::move(n));
        }
        const bool is_admin = patch.is_admin.value_or(stored_admin);
        const bool email_changed = !ascii_iequal(email, stored_email);

        KV_TRY_VOID(conn.exec("UPDATE users SET email = ?1, display_name = ?2, is_admin = ?3, updated_at = ?4 "
                              "WHERE id = ?5 AND is_deleted = 0",
                              email, name, is_admin, now_text, id));
        if (email_changed) {
            KV_TRY_VOID(conn.exec("UPDATE password_reset_tokens SET used_at=?1 WHERE user_id=?2 AND used_at IS NULL",
                                  now_text, id));
            KV_TRY_VOID(retire_password_reset_mail(conn, id, now_text, "account email changed; delivery cancelled"));
        }
        KV_TRY(auto after, query_user(conn, t, std::string(kUserColumns) + "WHERE id = ?1 AND is_deleted = 0", id));
        if (!after) return fail("updated user disappeared");
        return UserChangeOutcome::changed(std::move(*after));
    });
}

Result<UserChangeOutcome> PlatformDb::delete_user(std::int64_t id) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Result<UserChangeOutcome> {
        KV_TRY(auto admin, conn.query_value<std::int64_t>("SELECT is_admin FROM users WHERE id = ?1 AND is_deleted = 0", id));
        if (!admin) return UserChangeOutcome::not_found();
        if (*admin != 0) {
            KV_TRY(std::int64_t admins, count_active_admins(conn));
            if (admins <= 1) return UserChangeOutcome::last_admin();
        }
        KV_TRY_VOID(conn.exec("UPDATE users SET is_deleted = 1, updated_at = ?1 WHERE id = ?2", now_text, id));
        KV_TRY_VOID(conn.exec("DELETE FROM sessions WHERE user_id = ?1", id));
        KV_TRY_VOID(conn.exec("UPDATE api_tokens SET revoked_at=?1 WHERE user_id=?2 AND revoked_at IS NULL", now_text, id));
        KV_TRY_VOID(conn.exec("UPDATE password_reset_tokens SET used_at=?1 WHERE user_id=?2 AND used_at IS NULL",
                              now_text, id));
        KV_TRY_VOID(retire_password_reset_mail(conn, id, now_text, "account was deleted; delivery cancelled"));
        KV_TRY(auto after, query_user(conn, t, std::string(kUserColumns) + "WHERE id = ?1", id));
        if (!after) return fail("deleted user disappeared");
        return UserChangeOutcome::changed(std::move(*after));
    });
}

Result<std::vector<UserWithMemberships>> PlatformDb::list_users_with_memberships() const {
    const Instant t = now();
    return store_.with([&](sq::Connection& conn) -> Result<std::vector<UserWithMemberships>> {
        std::vector<UserWithMemberships> out;
        {
            KV_TRY(auto st, conn.prepare(std::string(kUserColumns) + "WHERE is_deleted = 0 ORDER BY id"));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                out.push_back(UserWithMemberships{user_from_row(st, 0, t), {}, {}});
            }
        }
        KV_TRY(auto roles, conn.prepare("SELECT role_id FROM user_roles WHERE user_id=?1 ORDER BY role_id"));
        KV_TRY(auto groups, conn.prepare("SELECT group_id FROM user_group_members WHERE user_id=?1 ORDER BY group_id"));
        auto collect = [](sq::Statement& st, std::int64_t user_id, std::vector<std::int64_t>& ids) -> Status {
            KV_TRY_VOID(st.reset());
            KV_TRY_VOID(st.bind(1, user_id));
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) return {};
                ids.push_back(st.int64(0));
            }
        };
        for (auto& u : out) {
            KV_TRY_VOID(collect(roles, u.user.id, u.role_ids));
            KV_TRY_VOID(collect(groups, u.user.id, u.group_ids));
        }
        return out;
    });
}

Result<std::map<std::int64_t, std::string>> PlatformDb::users_by_ids(std::span<const std::int64_t> ids) const {
    if (ids.empty()) return std::map<std::int64_t, std::string>{};
    std::string sql = "SELECT id, email, display_name FROM users WHERE is_deleted = 0 AND id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    return store_.with([&](sq::Connection& conn) -> Result<std::map<std::int64_t, std::string>> {
        KV_TRY(auto st, conn.prepare(sql));
        for (std::size_t i = 0; i < ids.size(); ++i) KV_TRY_VOID(st.bind(static_cast<int>(i + 1), ids[i]));
        std::map<std::int64_t, std::string> out;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            auto name = st.opt_text(2);
            out[st.int64(0)] = name && !platform::text::is_blank(*name) ? *name : st.text(1);
        }
        return out;
    });
}

Result<std::optional<MailRecipient>> PlatformDb::mail_recipient(std::int64_t id) const {
    return store_.with([&](sq::Connection& conn) -> Result<std::optional<MailRecipient>> {
        KV_TRY(auto st, conn.prepare("SELECT id, email, display_name, preferred_locale FROM users WHERE id=?1 AND "
                                     "is_deleted=0"));
        KV_TRY_VOID(st.bind(1, id));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<MailRecipient>{};
        return std::optional<MailRecipient>(
            MailRecipient{st.int64(0), st.text(1), st.opt_text(2), st.text(3) == "en" ? "en" : "ru"});
    });
}

Result<std::optional<User>> PlatformDb::directory_user_by_email(std::int64_t viewer_id, bool viewer_is_admin,
                                                                std::string_view email) const {
    const Instant t = now();
    const std::string e = trimmed(email);
    return store_.with([&](sq::Connection& conn) {
        return query_user(
            conn, t,
            "SELECT u.id, u.email, u.display_name, u.is_admin, u.created_at, u.updated_at, u.must_change_password "
            "FROM users u WHERE u.email=?1 AND u.is_deleted=0 AND ( ?3=1 OR u.id=?2 OR EXISTS ( SELECT 1 FROM "
            "user_group_members mine JOIN user_group_members peer ON peer.group_id=mine.group_id JOIN user_groups "
            "visible_group ON visible_group.id=mine.group_id AND visible_group.members_visible=1 WHERE "
            "mine.user_id=?2 AND peer.user_id=u.id ) )",
            e, viewer_id, viewer_is_admin);
    });
}

}  // namespace korvane::api::identity
