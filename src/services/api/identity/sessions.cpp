#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

namespace sq = platform::sqlite;

namespace {

constexpr std::string_view kSessionColumns =
    "SELECT token_hash, user_id, created_at, expires_at, last_used_at, user_agent, ip FROM sessions ";

Session session_from_row(const sq::Statement& st, Instant now) {
    return Session{
        .token_hash = st.text(0),
        .user_id = st.int64(1),
        .created_at = read_time(st.text(2), now),
        .expires_at = read_time(st.text(3), now),
        .last_used_at = read_time(st.text(4), now),
        .user_agent = st.opt_text(5),
        .ip = st.opt_text(6),
    };
}

}  // namespace

Result<Session> PlatformDb::create_session(const NewSession& s) const {
    const Instant t = now();
    return store_.with([&](sq::Connection& conn) -> Result<Session> {
        KV_TRY_VOID(conn.exec("INSERT INTO sessions (token_hash, user_id, created_at, expires_at, last_used_at, "
                              "user_agent, ip) VALUES (?1, ?2, ?3, ?4, ?3, ?5, ?6)",
                              s.token_hash, s.user_id, stored_time(t), stored_time(s.expires_at), s.user_agent, s.ip));
        return Session{s.token_hash, s.user_id, t, Instant(std::chrono::floor<std::chrono::microseconds>(s.expires_at)), t,
                       s.user_agent, s.ip};
    });
}

Status PlatformDb::touch_session(std::string_view token_hash) const {
    const std::string t = stored_time(now());
    return store_.with([&](sq::Connection& conn) {
        return conn.exec("UPDATE sessions SET last_used_at = ?1 WHERE token_hash = ?2", t, token_hash);
    });
}

Result<std::optional<SessionWithUser>> PlatformDb::session_with_user(std::string_view token_hash) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    const std::string cutoff = stored_time(t - SESSION_IDLE_WINDOW);
    return store_.with([&](sq::Connection& conn) -> Result<std::optional<SessionWithUser>> {
        KV_TRY(auto st, conn.prepare("SELECT s.token_hash, s.user_id, s.created_at, s.expires_at, s.last_used_at, "
                                     "s.user_agent, s.ip, u.id, u.email, u.display_name, u.is_admin, u.created_at, "
                                     "u.updated_at, u.must_change_password FROM sessions s INNER JOIN users u ON "
                                     "u.id = s.user_id WHERE s.token_hash = ?1 AND s.expires_at > ?2 AND "
                                     "s.last_used_at > ?3 AND u.is_deleted = 0"));
        KV_TRY_VOID(st.bind_all(token_hash, now_text, cutoff));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<SessionWithUser>{};
        return std::optional<SessionWithUser>(SessionWithUser{session_from_row(st, t), user_from_row(st, 7, t)});
    });
}

Result<std::vector<Session>> PlatformDb::sessions_for_user(std::int64_t user_id) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    const std::string cutoff = stored_time(t - SESSION_IDLE_WINDOW);
    return store_.with([&](sq::Connection& conn) -> Result<std::vector<Session>> {
        KV_TRY(auto st, conn.prepare(std::string(kSessionColumns) +
                                     "WHERE user_id = ?1 AND expires_at > ?2 AND last_used_at > ?3 "
                                     "ORDER BY last_used_at DESC"));
        KV_TRY_VOID(st.bind_all(user_id, now_text, cutoff));
        std::vector<Session> out;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            out.push_back(session_from_row(st, t));
        }
        return out;
    });
}

Result<bool> PlatformDb::delete_session(std::string_view token_hash) const {
    return store_.with([&](sq::Connection& conn) -> Result<bool> {
        KV_TRY(auto n, conn.exec_changes("DELETE FROM sessions WHERE token_hash = ?1", token_hash));
        return n > 0;
    });
}

Result<bool> PlatformDb::delete_user_session(std::int64_t user_id, std::string_view token_hash) const {
    return store_.with([&](sq::Connection& conn) -> Result<bool> {
        KV_TRY(auto n, conn.exec_changes("DELETE FROM sessions WHERE token_hash = ?1 AND user_id = ?2", token_hash, user_id));
        return n > 0;
    });
}

Result<std::int64_t> PlatformDb::delete_sessions_for_user(std::int64_t user_id) const {
    return store_.with(
        [&](sq::Connection& conn) { return conn.exec_changes("DELETE FROM sessions WHERE user_id = ?1", user_id); });
}

Result<std::int64_t> PlatformDb::purge_sessions() const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    const std::string cutoff = stored_time(t - SESSION_IDLE_WINDOW);
    return store_.with([&](sq::Connection& conn) {
        return conn.exec_changes("DELETE FROM sessions WHERE expires_at <= ?1 OR last_used_at <= ?2", now_text, cutoff);
    });
}

}  // namespace korvane::api::identity
