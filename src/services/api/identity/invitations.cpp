// Invitations: a hashed bearer token per invitee, mailed through the outbox, redeemed once into an
// account (new, or a soft-deleted one revived); expired invitations are swept by the writers.
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Blob;
using platform::sqlite::Connection;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using platform::sqlite::TxKind;

namespace {

constexpr std::chrono::seconds kReminderDelay{259'200};

constexpr std::string_view kInvitationSelect =
    "SELECT i.id, i.email, i.display_name, i.role_id, r.label, i.locale, i.status, i.invited_by, i.expires_at, "
    "i.sent_count, i.last_sent_at, i.created_at, i.updated_at FROM user_invitations i JOIN roles r ON r.id=i.role_id ";

UserInvitation invitation_from_row(const Statement& st, Instant at) {
    UserInvitation inv;
    inv.id = st.int64(0);
    inv.email = st.text(1);
    inv.display_name = st.opt_text(2);
    inv.role_id = st.int64(3);
    inv.role_label = st.text(4);
    inv.locale = st.text(5);
    inv.status = st.text(6);
    inv.invited_by = st.opt_int64(7);
    inv.expires_at = read_time(st.text(8), at);
    inv.sent_count = st.int64(9);
    if (auto t = detail::read_opt_time(st.opt_text(10), at)) inv.last_sent_at = *t;
    inv.created_at = read_time(st.text(11), at);
    inv.updated_at = read_time(st.text(12), at);
    return inv;
}

Result<std::optional<UserInvitation>> load_invitation(Connection& c, std::int64_t id, Instant at) {
    KV_TRY(auto st, c.prepare(std::string(kInvitationSelect) + "WHERE i.id=?1"));
    KV_TRY_VOID(st.bind(1, id));
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<UserInvitation>{};
    return std::optional<UserInvitation>(invitation_from_row(st, at));
}

// Pending invitations whose expiry text is at or before now become expired, their mail retired.
Status expire_due_invitations(Connection& c, std::string_view stamp) {
    std::vector<std::int64_t> due;
    {
        KV_TRY(auto st, c.prepare("SELECT id FROM user_invitations WHERE status='pending' AND expires_at <= ?1 "
                                  "ORDER BY status, expires_at, id"));
        KV_TRY_VOID(st.bind(1, stamp));
        for (;;) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            due.push_back(st.int64(0));
        }
    }
    for (std::int64_t id : due) {
        KV_TRY_VOID(c.exec("UPDATE user_invitations SET status='expired', updated_at=?1 WHERE id=?2 AND "
                           "status='pending'",
                           stamp, id));
        KV_TRY_VOID(detail::retire_invitation_mail(c, id, stamp, "invitation expired"));
    }
    return {};
}

Result<bool> role_exists(Connection& c, std::int64_t role_id) {
    KV_TRY(auto v, c.query_value<std::int64_t>("SELECT 1 FROM roles WHERE id=?1", role_id));
    return v.has_value();
}

// The "user_invite" row, due now, and the "invite_reminder" row, due three days later.
Status queue_invitation_mail(Connection& c, std::int64_t invitation_id, std::string_view recipient,
                             std::span<const std::uint8_t> payload, std::string_view expiry, std::string_view stamp,
                             std::string_view reminder_at) {
    constexpr std::string_view kInsert =
        "INSERT INTO mail_outbox (kind, invitation_id, recipient, payload_secret, status, attempts, next_attempt_at, "
        "message_expires_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'queued', 0, ?5, ?6, ?7, ?7)";
    KV_TRY_VOID(c.exec(kInsert, "user_invite", invitation_id, recipient, Blob{payload}, stamp, expiry, stamp));
    return c.exec(kInsert, "invite_reminder", invitation_id, recipient, Blob{payload}, reminder_at, expiry, stamp);
}

constexpr std::string_view kUserSelect =
    "SELECT id, email, display_name, is_admin, created_at, updated_at, must_change_password FROM users WHERE id=?1";

Result<User> read_user(Connection& c, std::int64_t id, Instant at) {
    KV_TRY(auto st, c.prepare(kUserSelect));
    KV_TRY_VOID(st.bind(1, id));
    KV_TRY(bool row, st.step());
    if (!row) return fail(ErrorKind::Internal, "account just written exists");
    return user_from_row(st, 0, at);
}

}  // namespace

Result<UserInvitation> PlatformDb::create_invitation(const NewInvitation& invitation) const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    const std::string reminder_at = stored_time(at + kReminderDelay);
    const std::string expiry = stored_time(invitation.expires_at);
    const std::string email = detail::trimmed(invitation.email);
    std::optional<std::string> display_name;
    if (invitation.display_name) display_name = detail::trimmed(*invitation.display_name);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<UserInvitation> {
        KV_TRY_VOID(expire_due_invitations(c, stamp));
        if (email.empty()) return fail(ErrorKind::InvalidInput, "invitation email is required");
        KV_TRY(auto taken, c.query_value<std::int64_t>("SELECT 1 FROM users WHERE email=?1 AND is_deleted=0", email));
        if (taken) return fail(ErrorKind::AlreadyExists, "email already in use");
        KV_TRY(bool role_ok, role_exists(c, invitation.role_id));
        if (!role_ok) return fail(ErrorKind::InvalidInput, "invitation role does not exist");
        if (invitation.locale != "ru" && invitation.locale != "en") {
            return fail(ErrorKind::InvalidInput, "invalid invitation locale");
        }
        KV_TRY_VOID(c.exec("UPDATE user_invitations SET status='revoked', updated_at=?1 WHERE email=?2 COLLATE NOCASE "
                           "AND status='pending'",
                           stamp, email));
        KV_TRY_VOID(c.exec("UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, "
                           "lease_expires_at=NULL, last_error='superseded by a newer invitation', updated_at=?1 "
                           "WHERE kind IN ('user_invite','invite_reminder') AND invitation_id IN ( SELECT id FROM "
                           "user_invitations WHERE email=?2 COLLATE NOCASE AND status='revoked' ) "
                           "AND status IN ('queued','retry','sending')",
                           stamp, email));
        KV_TRY_VOID(c.exec("INSERT INTO user_invitations (email, display_name, role_id, locale, token_hash, status, "
                           "invited_by, expires_at, sent_count, last_sent_at, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, 1, ?8, ?8, ?8)",
                           email, display_name, invitation.role_id, invitation.locale, invitation.token_hash,
                           invitation.invited_by, expiry, stamp));
        const std::int64_t id = c.last_insert_rowid();
        KV_TRY_VOID(queue_invitation_mail(c, id, email, invitation.payload_secret, expiry, stamp, reminder_at));
        KV_TRY(auto stored, load_invitation(c, id, at));
        if (!stored) return fail(ErrorKind::Internal, "invitation just inserted exists");
        return std::move(*stored);
    });
}

Result<InvitationUpdateOutcome> PlatformDb::resend_invitation(std::int64_t invitation_id, std::string_view token_hash,
                                                              Instant expires_at,
                                                              std::span<const std::uint8_t> payload_secret) const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    const std::string reminder_at = stored_time(at + kReminderDelay);
    const std::string expiry = stored_time(expires_at);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<InvitationUpdateOutcome> {
        KV_TRY_VOID(expire_due_invitations(c, stamp));
        KV_TRY(auto st, c.prepare("SELECT status, email FROM user_invitations WHERE id=?1"));
        KV_TRY_VOID(st.bind(1, invitation_id));
        KV_TRY(bool row, st.step());
        if (!row) return InvitationUpdateOutcome::NotFound;
        if (st.text(0) != "pending") return InvitationUpdateOutcome::NotPending;
        const std::string email = st.text(1);
        KV_TRY_VOID(detail::retire_invitation_mail(c, invitation_id, stamp, "superseded by invitation resend"));
        KV_TRY_VOID(c.exec("UPDATE user_invitations SET token_hash=?1, expires_at=?2, sent_count=sent_count+1, "
                           "last_sent_at=?3, updated_at=?3 WHERE id=?4 AND status='pending'",
                           token_hash, expiry, stamp, invitation_id));
        KV_TRY_VOID(queue_invitation_mail(c, invitation_id, email, payload_secret, expiry, stamp, reminder_at));
        return InvitationUpdateOutcome::Done;
    });
}

Result<InvitationUpdateOutcome> PlatformDb::revoke_invitation(std::int64_t invitation_id) const {
    const std::string stamp = stored_time(now());
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<InvitationUpdateOutcome> {
        KV_TRY_VOID(expire_due_invitations(c, stamp));
        KV_TRY(auto status, c.query_value<std::string>("SELECT status FROM user_invitations WHERE id=?1",
                                                       invitation_id));
        if (!status) return InvitationUpdateOutcome::NotFound;
        if (*status != "pending") return InvitationUpdateOutcome::NotPending;
        KV_TRY_VOID(c.exec("UPDATE user_invitations SET status='revoked', updated_at=?1 WHERE id=?2", stamp,
                           invitation_id));
        KV_TRY_VOID(detail::retire_invitation_mail(c, invitation_id, stamp, "invitation revoked"));
        return InvitationUpdateOutcome::Done;
    });
}

Result<std::optional<UserInvitation>> PlatformDb::invitation_by_token_hash(std::string_view token_hash) const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::optional<UserInvitation>> {
        KV_TRY_VOID(expire_due_invitations(c, stamp));
        KV_TRY(auto id, c.query_value<std::int64_t>(
                            "SELECT id FROM user_invitations WHERE token_hash=?1 AND status='pending'", token_hash));
        if (!id) return std::optional<UserInvitation>{};
        return load_invitation(c, *id, at);
    });
}

Result<std::optional<UserInvitation>> PlatformDb::invitation_by_id(std::int64_t invitation_id) const {
    const Instant at = now();
    return store_.with([&](Connection& c) { return load_invitation(c, invitation_id, at); });
}

Result<bool> PlatformDb::has_pending_invitation(std::string_view token_hash) const {
    return store_.with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto v, c.query_value<std::int64_t>(
                           "SELECT 1 FROM user_invitations WHERE token_hash=?1 AND status='pending'", token_hash));
        return v.has_value();
    });
}

Result<std::vector<UserInvitation>> PlatformDb::list_invitations() const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::vector<UserInvitation>> {
        KV_TRY_VOID(expire_due_invitations(c, stamp));
        KV_TRY(auto st, c.prepare(std::string(kInvitationSelect) + "ORDER BY i.id DESC"));
        std::vector<UserInvitation> out;
        for (;;) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            out.push_back(invitation_from_row(st, at));
        }
        return out;
    });
}

Result<InvitationAcceptOutcome> PlatformDb::accept_invitation(std::string_view token_hash,
                                                              std::string_view password_hash,
                                                              const std::optional<std::string>& display_name) const {
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<InvitationAcceptOutcome> {
        KV_TRY(auto st, c.prepare("SELECT id, email, display_name, role_id, locale, expires_at FROM user_invitations "
                                  "WHERE token_hash=?1 AND status='pending'"));
        KV_TRY_VOID(st.bind(1, token_hash));
        KV_TRY(bool row, st.step());
        if (!row) return InvitationAcceptOutcome{InvitationAcceptOutcome::InvalidToken, std::nullopt, 0};
        const std::int64_t id = st.int64(0);
        const std::string email = st.text(1);
        const std::optional<std::string> invited_name = st.opt_text(2);
        const std::int64_t role_id = st.int64(3);
        const std::string locale = st.text(4);
        const std::string expires_text = st.text(5);

        const Instant at = now();
        const std::string stamp = stored_time(at);
        // An expiry that does not parse reads as the moment of reading, after `at`: not expired.
        const auto expires = platform::time::parse_rfc3339(expires_text);
        if (expires && *expires <= at) {
            KV_TRY_VOID(c.exec("UPDATE user_invitations SET status='expired', updated_at=?1 WHERE id=?2", stamp, id));
            KV_TRY_VOID(detail::retire_invitation_mail(c, id, stamp, "invitation expired"));
            return InvitationAcceptOutcome{InvitationAcceptOutcome::Expired, std::nullopt, id};
        }
        KV_TRY(auto acct, c.prepare("SELECT id, is_deleted != 0 FROM users WHERE email=?1"));
        KV_TRY_VOID(acct.bind(1, email));
        KV_TRY(bool has_account, acct.step());
        std::optional<std::int64_t> revive;
        if (has_account) {
            if (acct.int64(1) == 0) {
                return InvitationAcceptOutcome{InvitationAcceptOutcome::EmailInUse, std::nullopt, id};
            }
            revive = acct.int64(0);
        }
        KV_TRY(bool role_ok, role_exists(c, role_id));
        if (!role_ok) return InvitationAcceptOutcome{InvitationAcceptOutcome::RoleUnavailable, std::nullopt, id};

        std::optional<std::string> name = invited_name;
        if (display_name) {
            std::string given = detail::trimmed(*display_name);
            if (!given.empty()) name = std::move(given);
        }
        std::int64_t user_id = 0;
        if (!revive) {
            KV_TRY_VOID(c.exec("INSERT INTO users (email, password_hash, display_name, is_admin, preferred_locale, "
                               "must_change_password, created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 0, ?5, ?5)",
                               email, password_hash, name, locale, stamp));
            user_id = c.last_insert_rowid();
        } else {
            user_id = *revive;
            KV_TRY_VOID(c.exec("UPDATE users SET password_hash=?1, display_name=?2, is_admin=0, preferred_locale=?3, "
                               "must_change_password=0, is_deleted=0, updated_at=?4 WHERE id=?5 AND is_deleted=1",
                               password_hash, name, locale, stamp, user_id));
            KV_TRY_VOID(c.exec("DELETE FROM user_roles WHERE user_id=?1", user_id));
            KV_TRY_VOID(c.exec("DELETE FROM user_group_members WHERE user_id=?1", user_id));
            KV_TRY_VOID(c.exec("INSERT OR IGNORE INTO user_group_members (group_id, user_id, added_at) "
                               "SELECT id, ?1, ?2 FROM user_groups WHERE lower(name)='default'",
                               user_id, stamp));
        }
        KV_TRY_VOID(c.exec("INSERT INTO user_roles (user_id, role_id, granted_at, granted_by) "
                           "SELECT ?1, role_id, ?2, invited_by FROM user_invitations WHERE id=?3",
                           user_id, stamp, id));
        KV_TRY_VOID(c.exec("UPDATE user_invitations SET status='accepted', accepted_user_id=?1, updated_at=?2 "
                           "WHERE id=?3 AND status='pending'",
                           user_id, stamp, id));
        KV_TRY_VOID(detail::retire_invitation_mail(c, id, stamp, "invitation accepted"));
        KV_TRY(User user, read_user(c, user_id, at));
        return InvitationAcceptOutcome{InvitationAcceptOutcome::Accepted, std::move(user), id};
    });
}

Result<TemporaryUserOutcome> PlatformDb::create_user_with_temporary_password(const NewTemporaryUser& user,
                                                                            std::int64_t role_id,
                                                                            std::int64_t granted_by) const {
    const std::string email = detail::trimmed(user.email);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<TemporaryUserOutcome> {
        KV_TRY(auto taken, c.query_value<std::int64_t>("SELECT 1 FROM users WHERE email=?1", email));
        if (taken) return TemporaryUserOutcome{TemporaryUserOutcome::EmailInUse, std::nullopt};
        KV_TRY(bool role_ok, role_exists(c, role_id));
        if (!role_ok) return TemporaryUserOutcome{TemporaryUserOutcome::RoleUnavailable, std::nullopt};
        const Instant at = now();
        const std::string stamp = stored_time(at);
        std::vector<std::int64_t> pending;
        {
            KV_TRY(auto st, c.prepare("SELECT id FROM user_invitations WHERE email=?1 COLLATE NOCASE AND "
                                      "status='pending'"));
            KV_TRY_VOID(st.bind(1, email));
            for (;;) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                pending.push_back(st.int64(0));
            }
        }
        for (std::int64_t id : pending) {
            KV_TRY_VOID(c.exec("UPDATE user_invitations SET status='revoked', updated_at=?1 WHERE id=?2 AND "
                               "status='pending'",
                               stamp, id));
            KV_TRY_VOID(detail::retire_invitation_mail(c, id, stamp, "temporary-password account created"));
        }
        KV_TRY_VOID(c.exec("INSERT INTO users (email, password_hash, display_name, is_admin, preferred_locale, "
                           "must_change_password, created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 1, ?5, ?5)",
                           email, user.password_hash, user.display_name, user.locale, stamp));
        const std::int64_t id = c.last_insert_rowid();
        KV_TRY_VOID(c.exec("INSERT INTO user_roles (user_id, role_id, granted_at, granted_by) VALUES (?1, ?2, ?3, ?4)",
                           id, role_id, stamp, granted_by));
        KV_TRY(User created, read_user(c, id, at));
        return TemporaryUserOutcome{TemporaryUserOutcome::Created, std::move(created)};
    });
}

}  // namespace korvane::api::identity
