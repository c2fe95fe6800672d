#include "services/api/handlers/auth/common.hpp"

#include "platform/logging/logging.hpp"
#include "platform/time/time.hpp"
#include "services/api/auth/client_ip.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/identity/admin_records.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace creds = korvane::api::auth;
using platform::async::Task;

namespace {

constexpr std::string_view log_target = "korvane::api::auth";

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

std::string user_resource(std::int64_t user_id) { return "user:" + std::to_string(user_id); }

Task<void> record_audit(std::shared_ptr<ApiState> state, AuditRecord entry) {
    auto db = state->platform_db;
    auto write = [db, entry = std::move(entry)]() {
        identity::AuditEntry e{entry.actor_user_id, entry.action, entry.resource, entry.detail};
        try {
            auto r = db->insert_audit(e);
            if (!r) {
                korvane::logging::warn(log_target, "audit entry not stored",
                                        {{"action", entry.action}, {"error", r.error().chain_text()}});
            }
        } catch (const std::exception& ex) {
            korvane::logging::warn(log_target, "audit entry not stored", {{"action", entry.action}, {"error", ex.what()}});
        }
    };
    co_await platform::async::blocking(std::move(write));
}

std::string client_ip(const http::Request& req) { return creds::client_ip(req); }

bool request_is_https(const http::bhttp::fields& headers) {
    auto it = headers.find("x-forwarded-proto");
    if (it == headers.end()) return false;
    std::string_view v = it->value();
    if (!visible_ascii(v) || v.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        if (std::tolower(static_cast<unsigned char>(v[i])) != "https"[i]) return false;
    }
    return true;
}

std::optional<std::string> request_user_agent(const http::bhttp::fields& headers) {
    auto it = headers.find(http::field::user_agent);
    if (it == headers.end()) return std::nullopt;
    std::string_view v = it->value();
    if (!visible_ascii(v)) return std::nullopt;
    return std::string(v.substr(0, 512));
}

Task<ApiResult<StartedSession>> start_session(std::shared_ptr<ApiState> state, const http::Request& req,
                                              std::int64_t user_id, bool secure) {
    std::string token = creds::new_random_token();
    identity::NewSession row;
    row.token_hash = creds::hash_token(token);
    row.user_id = user_id;
    row.user_agent = request_user_agent(req.headers());
    row.ip = client_ip(req);
    row.expires_at = platform::time::now() + std::chrono::seconds(session_lifetime_secs);
    auto db = state->platform_db;
    auto store = [db, row = std::move(row)]() { return db->create_session(row); };
    {
        auto r = co_await store_call(std::move(store));
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    std::string cookie = creds::session_cookie(token, session_lifetime_secs, secure);
    co_return StartedSession{std::move(token), std::move(cookie)};
}

}  // namespace korvane::api::handlers::auth
