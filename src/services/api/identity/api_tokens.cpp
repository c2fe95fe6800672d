#include <nlohmann/json.hpp>

#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

namespace sq = platform::sqlite;

namespace {

std::string scopes_text(const std::vector<std::string>& scopes) {
    try {
        return nlohmann::json(scopes).dump();
    } catch (const std::exception&) {  // text that is not UTF-8
        return "[]";
    }
}

// Stored scopes that are not a JSON array of strings read as none.
std::vector<std::string> parse_scopes(const std::string& text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<Timestamp> opt_time(const sq::Statement& st, int col, Instant now) {
    if (st.is_null(col)) return std::nullopt;
    return Timestamp(read_time(st.text(col), now));
}

}  // namespace

Result<ApiToken> PlatformDb::create_api_token(const NewApiToken& token) const {
    const Instant t = now();
    std::optional<Instant> expires;
    if (token.expires_at) expires = std::chrono::floor<std::chrono::microseconds>(*token.expires_at);
    std::optional<std::string> expires_text;
    if (expires) expires_text = stored_time(*expires);
    const std::string scopes = scopes_text(token.scopes);
    return store_.with([&](sq::Connection& conn) -> Result<ApiToken> {
        KV_TRY_VOID(conn.exec("INSERT INTO api_tokens (user_id, name, token_hash, scopes, created_at, expires_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              token.user_id, token.name, token.token_hash, scopes, stored_time(t), expires_text));
        std::optional<Timestamp> exp;
        if (expires) exp = Timestamp(*expires);
        return ApiToken{conn.last_insert_rowid(), token.name, token.scopes, t, std::nullopt, exp};
    });
}

Result<bool> PlatformDb::revoke_api_token(std::int64_t user_id, std::int64_t token_id) const {
    const std::string t = stored_time(now());
    return store_.with([&](sq::Connection& conn) -> Result<bool> {
        KV_TRY(auto n, conn.exec_changes("UPDATE api_tokens SET revoked_at = ?1 WHERE id = ?2 AND user_id = ?3 AND "
                                         "revoked_at IS NULL",
                                         t, token_id, user_id));
        return n > 0;
    });
}

Result<std::optional<TokenOwner>> PlatformDb::user_for_api_token(std::string_view token_hash) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    return store_.with([&](sq::Connection& conn) -> Result<std::optional<TokenOwner>> {
        std::int64_t token_id = 0;
        std::optional<TokenOwner> owner;
        {
            KV_TRY(auto st, conn.prepare("SELECT t.id, t.scopes, u.id, u.email, u.display_name, u.is_admin, "
                                         "u.created_at, u.updated_at, u.must_change_password FROM api_tokens t "
                                         "JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?1 AND "
                                         "t.revoked_at IS NULL AND (t.expires_at IS NULL OR t.expires_at > ?2) AND "
                                         "u.is_deleted = 0"));
            KV_TRY_VOID(st.bind_all(token_hash, now_text));
            KV_TRY(bool row, st.step());
            if (!row) return std::optional<TokenOwner>{};
            token_id = st.int64(0);
            owner = TokenOwner{user_from_row(st, 2, t), parse_scopes(st.text(1))};
        }
        // The stamp is a convenience: its failure does not fail the resolution.
        (void)conn.exec("UPDATE api_tokens SET last_used_at = ?1 WHERE id = ?2", now_text, token_id);
        return owner;
    });
}

Result<std::vector<ApiToken>> PlatformDb::list_api_tokens(std::int64_t user_id) const {
    const Instant t = now();
    const std::string now_text = stored_time(t);
    return store_.with([&](sq::Connection& conn) -> Result<std::vector<ApiToken>> {
        KV_TRY(auto st, conn.prepare("SELECT id, name, scopes, created_at, last_used_at, expires_at FROM api_tokens "
                                     "WHERE user_id = ?1 AND revoked_at IS NULL AND (expires_at IS NULL OR "
                                     "expires_at > ?2) ORDER BY created_at DESC, id DESC"));
        KV_TRY_VOID(st.bind_all(user_id, now_text));
        std::vector<ApiToken> out;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            out.push_back(ApiToken{st.int64(0), st.text(1), parse_scopes(st.text(2)), read_time(st.text(3), t),
                                   opt_time(st, 4, t), opt_time(st, 5, t)});
        }
        return out;
    });
}

}  // namespace korvane::api::identity
