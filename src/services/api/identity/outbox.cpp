// The mail outbox: durable rows claimed one at a time under expiring leases, reported back fenced by
// the lease token, retried by an administrator, purged when terminal and old.
#include <algorithm>

#include "platform/text/text.hpp"
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Blob;
using platform::sqlite::Connection;
using platform::sqlite::Statement;
using platform::sqlite::TxKind;

namespace {

std::chrono::seconds bounded_lease(std::chrono::seconds lease) {
    return std::clamp(lease, std::chrono::seconds(0), std::chrono::seconds(std::chrono::days(detail::kMaxAgeDays)));
}

constexpr std::string_view kItemSelect =
    "SELECT o.id, o.kind, o.recipient, o.status, o.attempts, o.next_attempt_at, o.lease_expires_at, o.last_error, "
    "o.created_at, o.updated_at, o.sent_at, o.message_expires_at FROM mail_outbox o ";

constexpr std::size_t kMaxErrorChars = 2000;

MailOutboxItem item_from_row(const Statement& st, Instant at) {
    MailOutboxItem it;
    it.id = st.int64(0);
    it.kind = st.text(1);
    it.recipient = st.text(2);
    it.status = st.text(3);
    it.attempts = st.int64(4);
    it.next_attempt_at = read_time(st.text(5), at);
    if (auto t = detail::read_opt_time(st.opt_text(6), at)) it.lease_expires_at = *t;
    it.last_error = st.opt_text(7);
    it.created_at = read_time(st.text(8), at);
    it.updated_at = read_time(st.text(9), at);
    if (auto t = detail::read_opt_time(st.opt_text(10), at)) it.sent_at = *t;
    if (auto t = detail::read_opt_time(st.opt_text(11), at)) it.reset_expires_at = *t;
    return it;
}

// The first `n` characters (code points) of a text; never splits a UTF-8 sequence.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp = 0;
        std::size_t len = platform::text::decode_utf8(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

bool is_outbox_status(std::string_view s) {
    return s == "queued" || s == "sending" || s == "retry" || s == "sent" || s == "dead";
}

}  // namespace

Result<std::optional<ClaimedOutboxMessage>> PlatformDb::claim_outbox_message(std::string_view lease_token,
                                                                             std::chrono::seconds lease,
                                                                             std::int64_t max_attempts) const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    const std::string lease_end = stored_time(at + bounded_lease(lease));
    const std::int64_t max = std::max<std::int64_t>(max_attempts, 1);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<std::optional<ClaimedOutboxMessage>> {
        // Expired leases come back: to retry when attempts and time remain, else dead.
        KV_TRY_VOID(c.exec(
            "UPDATE mail_outbox SET status = CASE WHEN attempts >= ?2 OR (message_expires_at IS NOT NULL AND "
            "message_expires_at <= ?1) THEN 'dead' ELSE 'retry' END, payload_secret = CASE WHEN message_expires_at IS "
            "NOT NULL AND message_expires_at <= ?1 THEN X'' ELSE payload_secret END, next_attempt_at = ?1, "
            "lease_token = NULL, lease_expires_at = NULL, last_error = COALESCE(last_error, 'delivery lease expired; "
            "reclaimed'), updated_at = ?1 WHERE status = 'sending' AND lease_expires_at IS NOT NULL AND "
            "lease_expires_at <= ?1",
            stamp, max));
        KV_TRY_VOID(c.exec(
            "UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, lease_expires_at=NULL, "
            "last_error='password-reset token unavailable; delivery cancelled', updated_at=?1 "
            "WHERE kind='password_reset' AND status IN ('queued','retry') AND NOT EXISTS ( SELECT 1 FROM "
            "password_reset_tokens t JOIN users u ON u.id=t.user_id AND u.is_deleted=0 WHERE "
            "t.id=mail_outbox.reset_token_id AND t.user_id=mail_outbox.user_id AND mail_outbox.recipient = u.email "
            "COLLATE NOCASE AND t.used_at IS NULL AND t.expires_at > ?2 )",
            stamp, lease_end));
        KV_TRY_VOID(c.exec(
            "UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, lease_expires_at=NULL, "
            "last_error='invitation unavailable; delivery cancelled', updated_at=?1 "
            "WHERE kind IN ('user_invite','invite_reminder') AND status IN ('queued','retry') AND NOT EXISTS ( "
            "SELECT 1 FROM user_invitations i WHERE i.id=mail_outbox.invitation_id AND i.status='pending' AND "
            "i.expires_at>?2 AND mail_outbox.recipient=i.email COLLATE NOCASE )",
            stamp, lease_end));
        KV_TRY_VOID(c.exec(
            "UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, lease_expires_at=NULL, "
            "last_error='notification recipient unavailable; delivery cancelled', updated_at=?1 "
            "WHERE kind='dataset_shared' AND status IN ('queued','retry') AND NOT EXISTS ( SELECT 1 FROM users u "
            "WHERE u.id=mail_outbox.user_id AND u.is_deleted=0 AND mail_outbox.recipient=u.email COLLATE NOCASE )",
            stamp));
        KV_TRY_VOID(c.exec(
            "UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, lease_expires_at=NULL, "
            "last_error=COALESCE(last_error, 'message expired before delivery'), updated_at=?1 "
            "WHERE status IN ('queued','retry') AND message_expires_at IS NOT NULL AND message_expires_at <= ?2",
            stamp, lease_end));
        KV_TRY(auto pick, c.prepare("SELECT id, kind, payload_secret, attempts, user_id FROM mail_outbox "
                                    "WHERE status IN ('queued','retry') AND attempts < ?2 AND next_attempt_at <= ?1 "
                                    "AND (message_expires_at IS NULL OR message_expires_at > ?3) "
                                    "ORDER BY next_attempt_at, id LIMIT 1"));
        KV_TRY_VOID(pick.bind_all(stamp, max, lease_end));
        KV_TRY(bool row, pick.step());
        if (!row) return std::optional<ClaimedOutboxMessage>{};
        ClaimedOutboxMessage m{pick.int64(0), pick.text(1), pick.opt_int64(4), pick.blob(2), pick.int64(3) + 1,
                               std::string(lease_token)};
        KV_TRY(auto leased, c.exec_changes("UPDATE mail_outbox SET status='sending', attempts=attempts+1, "
                                           "lease_token=?1, lease_expires_at=?2, updated_at=?3 "
                                           "WHERE id=?4 AND status IN ('queued','retry')",
                                           lease_token, lease_end, stamp, m.id));
        if (leased != 1) return std::optional<ClaimedOutboxMessage>{};
        return std::optional<ClaimedOutboxMessage>(std::move(m));
    });
}

Result<bool> PlatformDb::mark_outbox_sent(std::int64_t id, std::string_view lease_token) const {
    const std::string stamp = stored_time(now());
    return store_.with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes("UPDATE mail_outbox SET status='sent', payload_secret=X'', sent_at=?1, "
                                      "updated_at=?1, lease_token=NULL, lease_expires_at=NULL, last_error=NULL "
                                      "WHERE id=?2 AND status='sending' AND lease_token=?3",
                                      stamp, id, lease_token));
        return n == 1;
    });
}

Result<bool> PlatformDb::mark_outbox_failed(std::int64_t id, std::string_view lease_token, std::string_view error,
                                            Instant next_attempt_at, std::int64_t max_attempts) const {
    const std::int64_t max = std::max<std::int64_t>(max_attempts, 1);
    const std::string stamp = stored_time(now());
    const std::string next = stored_time(next_attempt_at);
    const std::string cut = first_chars(error, kMaxErrorChars);
    return store_.with([&](Connection& c) -> Result<bool> {
        KV_TRY(auto n, c.exec_changes(
                           "UPDATE mail_outbox SET status = CASE WHEN attempts >= ?1 OR (message_expires_at IS NOT "
                           "NULL AND message_expires_at <= ?2) THEN 'dead' ELSE 'retry' END, payload_secret = CASE "
                           "WHEN message_expires_at IS NOT NULL AND message_expires_at <= ?2 THEN X'' ELSE "
                           "payload_secret END, next_attempt_at=?3, lease_token=NULL, lease_expires_at=NULL, "
                           "last_error=CASE WHEN message_expires_at IS NOT NULL AND message_expires_at <= ?2 THEN "
                           "'message expired during delivery; payload scrubbed' ELSE ?4 END, updated_at=?2 "
                           "WHERE id=?5 AND status='sending' AND lease_token=?6",
                           max, stamp, next, cut, id, lease_token));
        return n == 1;
    });
}

Result<OutboxRetryOutcome> PlatformDb::retry_outbox_message(std::int64_t id, std::chrono::seconds lease) const {
    const Instant at = now();
    const std::string stamp = stored_time(at);
    const Instant lease_end = at + bounded_lease(lease);
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Result<OutboxRetryOutcome> {
        KV_TRY(auto st, c.prepare("SELECT status, kind, message_expires_at, reset_token_id, length(payload_secret) "
                                  "FROM mail_outbox WHERE id=?1"));
        KV_TRY_VOID(st.bind(1, id));
        KV_TRY(bool row, st.step());
        if (!row) return OutboxRetryOutcome::NotFound;
        const std::string status = st.text(0);
        const std::string kind = st.text(1);
        const auto message_expires = st.opt_text(2);
        const auto reset_token_id = st.opt_int64(3);
        const std::int64_t payload_len = st.int64(4);
        if (status != "dead") return OutboxRetryOutcome::NotDead;
        if (payload_len == 0) return OutboxRetryOutcome::Undeliverable;
        if (message_expires && read_time(*message_expires, at) <= lease_end) {
            KV_TRY_VOID(c.exec("UPDATE mail_outbox SET payload_secret=X'', last_error='password-reset link cannot "
                               "outlive a delivery attempt; retry refused', updated_at=?1 WHERE id=?2",
                               stamp, id));
            return OutboxRetryOutcome::ExpiresTooSoon;
        }
        if (kind == "password_reset") {
            if (!reset_token_id) return OutboxRetryOutcome::Undeliverable;
            KV_TRY(auto tok, c.prepare("SELECT t.used_at, t.expires_at FROM password_reset_tokens t JOIN users u ON "
                                       "u.id=t.user_id AND u.is_deleted=0 WHERE t.id=?1 AND t.user_id=(SELECT user_id "
                                       "FROM mail_outbox WHERE id=?2) AND u.email=(SELECT recipient FROM mail_outbox "
                                       "WHERE id=?2) COLLATE NOCASE"));
            KV_TRY_VOID(tok.bind_all(*reset_token_id, id));
            KV_TRY(bool found, tok.step());
            if (!found || !tok.is_null(0)) return OutboxRetryOutcome::Undeliverable;
            if (read_time(tok.text(1), at) <= lease_end) {
                KV_TRY_VOID(c.exec("UPDATE mail_outbox SET payload_secret=X'', last_error='password-reset token cannot "
                                   "outlive a delivery attempt; retry refused', updated_at=?1 WHERE id=?2",
                                   stamp, id));
                return OutboxRetryOutcome::ExpiresTooSoon;
            }
        }
        KV_TRY_VOID(c.exec("UPDATE mail_outbox SET status='queued', attempts=0, next_attempt_at=?1, lease_token=NULL, "
                           "lease_expires_at=NULL, last_error=NULL, updated_at=?1 WHERE id=?2 AND status='dead'",
                           stamp, id));
        return OutboxRetryOutcome::Requeued;
    });
}

Result<std::uint64_t> PlatformDb::purge_outbox(std::int64_t days) const {
    const std::int64_t d = std::max<std::int64_t>(days, 1);
    if (d > detail::kMaxAgeDays) return std::uint64_t{0};
    const std::string cutoff = stored_time(now() - std::chrono::days(d));
    return store_.with([&](Connection& c) -> Result<std::uint64_t> {
        KV_TRY(auto n, c.exec_changes("DELETE FROM mail_outbox WHERE status IN ('sent','dead') AND updated_at < ?1",
                                      cutoff));
        return static_cast<std::uint64_t>(n);
    });
}

Result<std::optional<MailOutboxItem>> PlatformDb::outbox_item(std::int64_t id) const {
    const Instant at = now();
    return store_.with([&](Connection& c) -> Result<std::optional<MailOutboxItem>> {
        KV_TRY(auto st, c.prepare(std::string(kItemSelect) + "WHERE o.id=?1"));
        KV_TRY_VOID(st.bind(1, id));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<MailOutboxItem>{};
        return std::optional<MailOutboxItem>(item_from_row(st, at));
    });
}

Result<std::vector<MailOutboxItem>> PlatformDb::list_outbox_items(const std::optional<std::string>& status,
                                                                  std::int64_t limit, std::int64_t offset) const {
    if (status && !is_outbox_status(*status)) return fail(ErrorKind::InvalidInput, "invalid mail outbox status");
    const std::int64_t rows = std::clamp<std::int64_t>(limit, 1, 500);
    const std::int64_t skip = std::max<std::int64_t>(offset, 0);
    const Instant at = now();
    return store_.with([&](Connection& c) -> Result<std::vector<MailOutboxItem>> {
        KV_TRY(auto st, c.prepare(std::string(kItemSelect) +
                                  "WHERE (?1 IS NULL OR o.status = ?1) ORDER BY o.id DESC LIMIT ?2 OFFSET ?3"));
        KV_TRY_VOID(st.bind_all(status, rows, skip));
        std::vector<MailOutboxItem> out;
        for (;;) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            out.push_back(item_from_row(st, at));
        }
        return out;
    });
}

Result<std::optional<std::int64_t>> PlatformDb::enqueue_notification(std::string_view kind,
                                                                     const MailRecipient& recipient,
                                                                     std::span<const std::uint8_t> payload_secret)
    const {
    if (kind != "dataset_shared") return fail(ErrorKind::InvalidInput, "unsupported notification kind");
    const Instant at = now();
    const std::string stamp = stored_time(at);
    const std::string expiry = stored_time(at + std::chrono::seconds(604'800));
    return store_.with([&](Connection& c) -> Result<std::optional<std::int64_t>> {
        KV_TRY(auto email, c.query_value<std::string>("SELECT email FROM users WHERE id=?1 AND is_deleted=0",
                                                      recipient.id));
        if (!email || !detail::ascii_iequal(*email, recipient.email)) return std::optional<std::int64_t>{};
        KV_TRY_VOID(c.exec("INSERT INTO mail_outbox (kind, user_id, recipient, payload_secret, status, attempts, "
                           "next_attempt_at, message_expires_at, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, ?4, 'queued', 0, ?5, ?6, ?5, ?5)",
                           kind, recipient.id, recipient.email, Blob{payload_secret}, stamp, expiry));
        return std::optional<std::int64_t>(c.last_insert_rowid());
    });
}

}  // namespace korvane::api::identity
