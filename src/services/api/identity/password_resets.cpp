// Password-reset tokens: stored only as hashes, live for a caller-chosen time, spent once; each
// request queues one sealed reset mail in the outbox.
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Connection;
using platform::sqlite::Transaction;
using platform::sqlite::TxKind;

namespace {

constexpr std::string_view kLiveTokenSelect =
    "SELECT t.user_id, t.expires_at FROM password_reset_tokens t JOIN users u ON u.id=t.user_id AND u.is_deleted=0 "
    "WHERE t.token_hash=?1 AND t.used_at IS NULL";

}  // namespace

Result<PasswordResetRequestOutcome> PlatformDb::create_password_reset(std::int64_t user_id,
                                                                      std::string_view token_hash,
                                                                      Instant expires_at, std::string_view recipient,
                                                                      std::string_view payload_json,
                                                                      const Seal& seal) const {
    const auto* plain = reinterpret_cast<const std::uint8_t*>(payload_json.data());
    auto sealed = seal(std::span<const std::uint8_t>(plain, payload_json.size()),
                       outbox_payload_associated_data("password_reset", user_id));
    if (!sealed) return std::unexpected(std::move(sealed.error()).context("seal password reset mail"));
    const std::string stamp = stored_time(now());
    const std::string expiry = stored_time(expires_at);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<PasswordResetRequestOutcome> {
        KV_TRY(auto email, c.query_value<std::string>("SELECT email FROM users WHERE id=?1 AND is_deleted=0", user_id));
        if (!email || !detail::ascii_iequal(detail::trimmed(recipient), *email)) return PasswordResetRequestOutcome{};
        KV_TRY_VOID(c.exec("INSERT INTO password_reset_tokens (user_id, token_hash, created_at, expires_at) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           user_id, token_hash, stamp, expiry));
        const std::int64_t token_id = c.last_insert_rowid();
        KV_TRY_VOID(c.exec("INSERT INTO mail_outbox (kind, user_id, reset_token_id, recipient, payload_secret, status, "
                           "attempts, next_attempt_at, message_expires_at, created_at, updated_at) "
                           "VALUES ('password_reset', ?1, ?2, ?3, ?4, 'queued', 0, ?5, ?6, ?5, ?5)",
                           user_id, token_id, recipient, platform::sqlite::Blob{*sealed}, stamp, expiry));
        return PasswordResetRequestOutcome{PasswordResetRequestOutcome::Queued, c.last_insert_rowid()};
    });
}

Result<bool> PlatformDb::password_reset_token_is_valid(std::string_view token_hash) const {
    return store_.with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto st, c.prepare(kLiveTokenSelect));
        KV_TRY_VOID(st.bind(1, token_hash));
        KV_TRY(bool row, st.step());
        if (!row) return false;
        // An expiry that does not parse reads as the time of the read: not after now.
        const Instant at = now();
        return read_time(st.text(1), at) > at;
    });
}

Result<PasswordResetConsumeOutcome> PlatformDb::consume_password_reset(std::string_view token_hash,
                                                                       std::string_view new_password_hash) const {
    return store_.with([&](Connection& c) -> Result<PasswordResetConsumeOutcome> {
        KV_TRY(auto tx, Transaction::begin(c, TxKind::Immediate));
        KV_TRY(auto st, c.prepare(kLiveTokenSelect));
        KV_TRY_VOID(st.bind(1, token_hash));
        KV_TRY(bool row, st.step());
        if (!row) {
            KV_TRY_VOID(tx.commit());
            return PasswordResetConsumeOutcome{};
        }
        const std::int64_t user_id = st.int64(0);
        const Instant at = now();
        if (read_time(st.text(1), at) <= at) {
            KV_TRY_VOID(tx.commit());
            return PasswordResetConsumeOutcome{};
        }
        const std::string stamp = stored_time(now());
        KV_TRY(auto changed, c.exec_changes("UPDATE users SET password_hash=?1, must_change_password=0, updated_at=?2 "
                                            "WHERE id=?3 AND is_deleted=0",
                                            new_password_hash, stamp, user_id));
        if (changed != 1) return PasswordResetConsumeOutcome{};  // rolled back as tx drops
        KV_TRY_VOID(c.exec("DELETE FROM sessions WHERE user_id=?1", user_id));
        KV_TRY_VOID(c.exec("UPDATE api_tokens SET revoked_at=?1 WHERE user_id=?2 AND revoked_at IS NULL", stamp,
                           user_id));
        KV_TRY_VOID(c.exec("UPDATE password_reset_tokens SET used_at=?1 WHERE user_id=?2 AND used_at IS NULL", stamp,
                           user_id));
        KV_TRY_VOID(retire_password_reset_mail(c, user_id, stamp, "password was reset; delivery cancelled"));
        KV_TRY_VOID(tx.commit());
        return PasswordResetConsumeOutcome{PasswordResetConsumeOutcome::Consumed, user_id};
    });
}

Result<std::uint64_t> PlatformDb::purge_password_reset_tokens() const {
    const std::string stamp = stored_time(now());
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::uint64_t> {
        KV_TRY_VOID(c.exec(
            "UPDATE mail_outbox SET status=CASE WHEN status='sent' THEN 'sent' ELSE 'dead' END, payload_secret=X'', "
            "lease_token=NULL, lease_expires_at=NULL, last_error=CASE WHEN status='sent' THEN last_error "
            "ELSE 'password-reset token expired or used; delivery cancelled' END, updated_at=?1 "
            "WHERE kind='password_reset' AND reset_token_id IN ( SELECT id FROM password_reset_tokens "
            "WHERE used_at IS NOT NULL OR expires_at < ?1 )",
            stamp));
        KV_TRY(auto n, c.exec_changes("DELETE FROM password_reset_tokens WHERE used_at IS NOT NULL OR expires_at < ?1",
                                      stamp));
        return static_cast<std::uint64_t>(n);
    });
}

}  // namespace korvane::api::identity
