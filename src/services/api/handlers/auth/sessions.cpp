#include "platform/http/params.hpp"
#include "platform/http/typed.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
using platform::async::Task;

struct SessionInfo {
    std::string id;
    identity::Timestamp created_at;
    identity::Timestamp last_used_at;
    std::optional<std::string> user_agent;
    std::optional<std::string> ip;
    bool current = false;
};
KORVANE_RECORD(SessionInfo, "SessionInfo", skip_unknown, field("id", &SessionInfo::id),
               field("created_at", &SessionInfo::created_at), field("last_used_at", &SessionInfo::last_used_at),
               field("user_agent", &SessionInfo::user_agent, skip_if_absent),
               field("ip", &SessionInfo::ip, skip_if_absent), field("current", &SessionInfo::current))

struct SessionsListResp {
    std::vector<SessionInfo> sessions;
};
KORVANE_RECORD(SessionsListResp, "SessionsListResp", skip_unknown, field("sessions", &SessionsListResp::sessions))

struct SessionPath {
    std::string id;
};
KORVANE_RECORD(SessionPath, "SessionPath", refuse_unknown, field("id", &SessionPath::id))

namespace {

// The protected router's guards ran first, so a caller is attached; the check keeps a route that is
// mounted without them from serving nobody.
const CurrentUser* caller_of(const http::Request& req) { return current_user(req); }

}  // namespace

http::Route list_sessions(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req) -> Task<ApiResult<SessionsListResp>> {
        const CurrentUser* caller = caller_of(req);
        if (!caller) co_return std::unexpected(ApiError::unauthenticated("authentication required"));
        const std::string current = caller->session_token_hash;
        auto db = st->platform_db;
        auto load = [db, id = caller->user.id]() { return db->sessions_for_user(id); };
        SessionsListResp out;
        {
            auto r = co_await store_call(std::move(load));
            if (!r) co_return std::unexpected(std::move(r.error()));
            for (auto& s : *r) {
                const bool is_current = !current.empty() && s.token_hash == current;
                out.sessions.push_back(SessionInfo{std::move(s.token_hash), s.created_at, s.last_used_at,
                                                   std::move(s.user_agent), std::move(s.ip), is_current});
            }
        }
        co_return out;
    });
}

http::Route revoke_session(const std::shared_ptr<ApiState>& state) {
    http::Handler h = [state](http::Request& req) -> Task<http::Response> {
        const CurrentUser* caller = caller_of(req);
        if (!caller) co_return http::error_response(ApiError::unauthenticated("authentication required"));
        std::string id;
        {
            auto p = http::path_record<SessionPath>(req);
            if (!p) co_return std::move(p.error());
            id = std::move(p->id);
        }
        auto db = state->platform_db;
        auto drop = [db, user = caller->user.id, id]() { return db->delete_user_session(user, id); };
        std::optional<ApiError> failed;
        bool deleted = false;
        {
            auto r = co_await store_call(std::move(drop));
            if (!r) failed = std::move(r.error());
            else deleted = *r;
        }
        if (failed) co_return http::error_response(*failed);
        if (!deleted) co_return http::error_response(ApiError::not_found("no such session"));
        co_return http::Response(http::status::no_content);
    };
    return http::Route{std::move(h), nullptr};
}

}  // namespace korvane::api::handlers::auth
