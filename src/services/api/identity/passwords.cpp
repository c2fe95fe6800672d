#include "services/api/identity/passwords.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/logging/logging.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

namespace sq = platform::sqlite;

const std::string_view DUMMY_PASSWORD_HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$WPaRN7VjUEdXUH0jWR79Aw$yXmDCD37aOfXhszMttsXSr7LJQxQUq5T8EiAOTlEPA8";

namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;

std::optional<argon2_type> variant_of(std::string_view stored) {
    if (stored.starts_with("$argon2id$")) return Argon2_id;
    if (stored.starts_with("$argon2i$")) return Argon2_i;
    if (stored.starts_with("$argon2d$")) return Argon2_d;
    return std::nullopt;
}

// A PHC string: "$id$...$...", at least an identifier and two more fields.
bool looks_like_phc(std::string_view s) {
    return s.size() > 1 && s[0] == '$' && std::count(s.begin(), s.end(), '$') >= 3 && s[1] != '$';
}

// Ends every other way to act with the old password (sessions but `keep_session`, tokens, reset
// tokens and reset mail): the shared tail of the replacements, inside the caller's transaction.
Status end_other_access(sq::Connection& conn, std::int64_t user_id, const std::string& now_text,
                        std::optional<std::string_view> keep_session, std::string_view reason) {
    if (keep_session) {
        KV_TRY_VOID(conn.exec("DELETE FROM sessions WHERE user_id=?1 AND token_hash<>?2", user_id, *keep_session));
    } else {
        KV_TRY_VOID(conn.exec("DELETE FROM sessions WHERE user_id=?1", user_id));
    }
    KV_TRY_VOID(conn.exec("UPDATE api_tokens SET revoked_at=?1 WHERE user_id=?2 AND revoked_at IS NULL", now_text, user_id));
    KV_TRY_VOID(conn.exec("UPDATE password_reset_tokens SET used_at=?1 WHERE user_id=?2 AND used_at IS NULL",
                          now_text, user_id));
    return retire_password_reset_mail(conn, user_id, now_text, reason);
}

Result<User> read_back(sq::Connection& conn, std::int64_t id, Instant now) {
    KV_TRY(auto st, conn.prepare("SELECT id, email, display_name, is_admin, created_at, updated_at, "
                                 "must_change_password FROM users WHERE id=?1"));
    KV_TRY_VOID(st.bind(1, id));
    KV_TRY(bool row, st.step());
    if (!row) return fail("changed user disappeared");
    return user_from_row(st, 0, now);
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) return fail("argon2 hash: random bytes unavailable");
    std::string encoded(argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kDigestBytes, Argon2_id), '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt,
                                         sizeof salt, kDigestBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return failf("argon2 hash: {}", argon2_error_message(rc));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

Result<bool> verify_password(std::string_view password, std::string_view stored) {
    if (!looks_like_phc(stored) || stored.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::Corruption, "parse stored password hash: not a PHC string");
    }
    const auto variant = variant_of(stored);
    if (!variant) return fail(ErrorKind::Corruption, "argon2 verify: unknown algorithm");
    const std::string encoded(stored);
    const int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), *variant);
    switch (rc) {
        case ARGON2_OK:
            return true;
        case ARGON2_VERIFY_MISMATCH:
        case ARGON2_SALT_TOO_SHORT:
        case ARGON2_OUTPUT_TOO_SHORT:
            return false;
        case ARGON2_DECODING_FAIL:
            return failf(ErrorKind::Corruption, "parse stored password hash: {}", argon2_error_message(rc));
        case ARGON2_MEMORY_ALLOCATION_ERROR:
            return failf(ErrorKind::ResourceExhausted, "argon2 verify: {}", argon2_error_message(rc));
        default:
            // Parameters out of range and the like: the stored text names something we cannot run.
            return failf(ErrorKind::Corruption, "argon2 verify: {}", argon2_error_message(rc));
    }
}

Result<std::optional<User>> verify_login(const PlatformDb& db, std::optional<std::string_view> email,
                                         std::string_view password) {
    std::optional<UserSecret> found;
    if (email) {
        KV_TRY(auto f, db.users_by_email_secret(*email));
        found = std::move(f);
    }
    // Always one verification, so an unknown address costs what a wrong password costs.
    auto ok = verify_password(password, found ? std::string_view(found->password_hash) : DUMMY_PASSWORD_HASH);
    if (!ok) {
        if (found && ok.error().is(ErrorKind::Corruption)) {
            logging::warn("korvane::api::identity", "stored password hash is unusable; sign-in refused",
                                    {{"user_id", found->user.id}, {"error", ok.error().chain_text()}});
            return std::optional<User>{};
        }
        return std::unexpected(std::move(ok.error()));
    }
    if (!found || !*ok) return std::optional<User>{};
    return std::optional<User>(std::move(found->user));
}

Result<bool> verify_user_password(const PlatformDb& db, std::string_view email, std::string_view password) {
    KV_TRY(auto found, db.users_by_email_secret(email));
    if (!found) return fail(ErrorKind::NotFound, "active user disappeared");
    return verify_password(password, found->password_hash);
}

Result<std::optional<User>> PlatformDb::set_temporary_password(std::int64_t user_id,
                                                               std::string_view password_hash) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Result<std::optional<User>> {
        KV_TRY(auto n, conn.exec_changes("UPDATE users SET password_hash=?1, must_change_password=1, updated_at=?2 "
                                         "WHERE id=?3 AND is_deleted=0",
                                         password_hash, now_text, user_id));
        if (n == 0) return std::optional<User>{};
        KV_TRY_VOID(end_other_access(conn, user_id, now_text, std::nullopt,
                                     "temporary password was issued; delivery cancelled"));
        KV_TRY(User u, read_back(conn, user_id, t));
        return std::optional<User>(std::move(u));
    });
}

Result<PasswordChangeOutcome> PlatformDb::complete_required_password_change(std::int64_t user_id,
                                                                            std::string_view session_hash,
                                                                            std::string_view password_hash) const {
    using Kind = PasswordChangeOutcome::Kind;
    const Instant t = now();
    const std::string now_text = stored_time(t);
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Result<PasswordChangeOutcome> {
        KV_TRY(auto must, conn.query_value<std::int64_t>(
                              "SELECT must_change_password FROM users WHERE id=?1 AND is_deleted=0", user_id));
        if (!must) return PasswordChangeOutcome{Kind::NotFound, std::nullopt};
        if (*must == 0) return PasswordChangeOutcome{Kind::NotRequired, std::nullopt};
        if (session_hash.empty()) return PasswordChangeOutcome{Kind::SessionInvalid, std::nullopt};
        KV_TRY(auto live, conn.query_value<std::int64_t>(
                              "SELECT EXISTS(SELECT 1 FROM sessions WHERE token_hash=?1 AND user_id=?2)",
                              session_hash, user_id));
        if (live.value_or(0) == 0) return PasswordChangeOutcome{Kind::SessionInvalid, std::nullopt};
        KV_TRY_VOID(conn.exec("UPDATE users SET password_hash=?1, must_change_password=0, updated_at=?2 WHERE id=?3 "
                              "AND is_deleted=0",
                              password_hash, now_text, user_id));
        KV_TRY_VOID(end_other_access(conn, user_id, now_text, session_hash,
                                     "required password change completed; delivery cancelled"));
        KV_TRY(User u, read_back(conn, user_id, t));
        return PasswordChangeOutcome{Kind::Completed, std::move(u)};
    });
}

Result<bool> PlatformDb::admin_reset_password(std::int64_t user_id, std::string_view password_hash) const {
    const std::string now_text = stored_time(now());
    return store_.transaction(sq::TxKind::Immediate, [&](sq::Connection& conn) -> Result<bool> {
        KV_TRY(auto n, conn.exec_changes("UPDATE users SET password_hash = ?1, must_change_password = 0, "
                                         "updated_at = ?2 WHERE id = ?3 AND is_deleted = 0",
                                         password_hash, now_text, user_id));
        if (n == 0) return false;
        KV_TRY_VOID(end_other_access(conn, user_id, now_text, std::nullopt,
                                     "password was reset by an administrator; delivery cancelled"));
        return true;
    });
}

}  // namespace korvane::api::identity
