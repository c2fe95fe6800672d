// The mail (SMTP) settings: one row, the password stored only sealed and never read back in clear.
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

using platform::sqlite::Blob;
using platform::sqlite::Connection;
using platform::sqlite::TxKind;

namespace {

constexpr std::string_view kInvariant =
    "mail credential invariant: enabled SMTP requires username and password together, or neither";

}  // namespace

Result<std::optional<MailConfigView>> PlatformDb::mail_config() const {
    return store_.with([&](Connection& c) -> Result<std::optional<MailConfigView>> {
        KV_TRY(auto st, c.prepare("SELECT enabled, host, port, username, password_secret IS NOT NULL, tls_mode, "
                                  "from_address, from_display_name, reply_to, reset_url_base, timeout_secs "
                                  "FROM mail_config WHERE id = 1"));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<MailConfigView>{};
        MailConfigView v;
        v.enabled = st.int64(0) != 0;
        v.host = st.text(1);
        v.port = st.int64(2);
        v.username = st.opt_text(3);
        v.password_set = st.int64(4) != 0;
        v.tls_mode = st.text(5);
        v.from_address = st.text(6);
        v.from_display_name = st.opt_text(7);
        v.reply_to = st.opt_text(8);
        v.reset_url_base = st.opt_text(9);
        v.timeout_secs = st.int64(10);
        return std::optional<MailConfigView>(std::move(v));
    });
}

Status PlatformDb::put_mail_config(const MailConfigView& config, const MailPasswordChange& password,
                                   const Seal& seal) const {
    // Sealed before the lock is taken; the clear text goes no further.
    std::optional<std::vector<std::uint8_t>> sealed;
    if (const auto* set = std::get_if<MailPasswordSet>(&password)) {
        const auto* plain = reinterpret_cast<const std::uint8_t*>(set->password.data());
        auto r = seal(std::span<const std::uint8_t>(plain, set->password.size()), mail_password_associated_data());
        if (!r) return std::unexpected(std::move(r.error()).context("seal smtp password"));
        sealed = std::move(*r);
    }
    const bool keep = std::holds_alternative<MailPasswordKeep>(password);
    const std::string stamp = stored_time(now());
    return store_.transaction(TxKind::Immediate, [&](Connection& c) -> Status {
        KV_TRY(auto stored, c.query_value<std::int64_t>(
                                "SELECT 1 FROM mail_config WHERE id=1 AND "
                                "password_secret IS NOT NULL"));
        const bool password_after = keep ? stored.has_value() : sealed.has_value();
        const bool username_given = config.username && !detail::trimmed(*config.username).empty();
        if (config.enabled && password_after != username_given) return fail(ErrorKind::InvalidInput, std::string(kInvariant));
        if (keep) {
            return c.exec(
                "INSERT INTO mail_config (id, enabled, host, port, username, password_secret, tls_mode, from_address, "
                "from_display_name, reply_to, reset_url_base, timeout_secs, updated_at) "
                "VALUES (1, ?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
                "enabled=?1, host=?2, port=?3, username=?4, tls_mode=?5, from_address=?6, from_display_name=?7, "
                "reply_to=?8, reset_url_base=?9, timeout_secs=?10, updated_at=?11",
                config.enabled, config.host, config.port, config.username, config.tls_mode, config.from_address,
                config.from_display_name, config.reply_to, config.reset_url_base, config.timeout_secs, stamp);
        }
        KV_TRY(auto st, c.prepare(
                            "INSERT INTO mail_config (id, enabled, host, port, username, password_secret, tls_mode, "
                            "from_address, from_display_name, reply_to, reset_url_base, timeout_secs, updated_at) "
                            "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE "
                            "SET enabled=?1, host=?2, port=?3, username=?4, password_secret=?5, tls_mode=?6, "
                            "from_address=?7, from_display_name=?8, reply_to=?9, reset_url_base=?10, "
                            "timeout_secs=?11, updated_at=?12"));
        KV_TRY_VOID(st.bind_all(config.enabled, config.host, config.port, config.username));
        if (sealed) {
            KV_TRY_VOID(st.bind(5, Blob{*sealed}));
        } else {
            KV_TRY_VOID(st.bind(5, nullptr));
        }
        KV_TRY_VOID(st.bind(6, config.tls_mode));
        KV_TRY_VOID(st.bind(7, config.from_address));
        KV_TRY_VOID(st.bind(8, config.from_display_name));
        KV_TRY_VOID(st.bind(9, config.reply_to));
        KV_TRY_VOID(st.bind(10, config.reset_url_base));
        KV_TRY_VOID(st.bind(11, config.timeout_secs));
        KV_TRY_VOID(st.bind(12, stamp));
        return st.run();
    });
}

Result<std::optional<std::vector<std::uint8_t>>> PlatformDb::mail_password_secret() const {
    return store_.with([&](Connection& c) -> Result<std::optional<std::vector<std::uint8_t>>> {
        KV_TRY(auto st, c.prepare("SELECT password_secret FROM mail_config WHERE id = 1"));
        KV_TRY(bool row, st.step());
        if (!row || st.is_null(0)) return std::optional<std::vector<std::uint8_t>>{};
        return std::optional<std::vector<std::uint8_t>>(st.blob(0));
    });
}

}  // namespace korvane::api::identity
