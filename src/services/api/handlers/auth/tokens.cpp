#include <algorithm>

#include "platform/http/params.hpp"
#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/capabilities.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace creds = korvane::api::auth;
using platform::async::Task;

struct CreateTokenReq {
    std::string name;
    std::vector<std::string> scopes;
    std::optional<std::int64_t> expires_in_days;
};
KORVANE_RECORD(CreateTokenReq, "CreateTokenReq", skip_unknown, field("name", &CreateTokenReq::name),
               field("scopes", &CreateTokenReq::scopes, defaulted),
               field("expires_in_days", &CreateTokenReq::expires_in_days))

// The raw token, then the stored record's keys at the same level.
struct CreateTokenResp {
    std::string token;
    std::int64_t id = 0;
    std::string name;
    std::vector<std::string> scopes;
    identity::Timestamp created_at;
    std::optional<identity::Timestamp> last_used_at;
    std::optional<identity::Timestamp> expires_at;
};
KORVANE_RECORD(CreateTokenResp, "CreateTokenResp", skip_unknown, field("token", &CreateTokenResp::token),
               field("id", &CreateTokenResp::id), field("name", &CreateTokenResp::name),
               field("scopes", &CreateTokenResp::scopes), field("created_at", &CreateTokenResp::created_at),
               field("last_used_at", &CreateTokenResp::last_used_at, skip_if_absent),
               field("expires_at", &CreateTokenResp::expires_at, skip_if_absent))

struct TokensListResp {
    std::vector<identity::ApiToken> tokens;
};
KORVANE_RECORD(TokensListResp, "TokensListResp", skip_unknown, field("tokens", &TokensListResp::tokens))

struct TokenPath {
    std::int64_t id = 0;
};
KORVANE_RECORD(TokenPath, "TokenPath", refuse_unknown, field("id", &TokenPath::id))

struct AuthTokenResp {
    std::string token;
    std::string deprecation;
};
KORVANE_RECORD(AuthTokenResp, "AuthTokenResp", skip_unknown, field("token", &AuthTokenResp::token),
               field("deprecation", &AuthTokenResp::deprecation))

namespace {

Task<ApiResult<http::Reply<CreateTokenResp>>> do_create(std::shared_ptr<ApiState> state, CurrentUser caller,
                                                        CreateTokenReq req) {
    std::string name(platform::text::trim_unicode_ws(req.name));
    if (name.empty()) co_return std::unexpected(ApiError::invalid_argument("token name is required"));
    std::vector<std::string> scopes = std::move(req.scopes);
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());

    auto db = state->platform_db;
    // What the owner holds; the caller's own token scopes do not narrow it.
    std::vector<std::string> grantable;
    if (caller.user.is_admin) {
        for (const auto& c : identity::ACTION_CAPABILITIES) grantable.emplace_back(c.key);
    } else {
        auto load = [db, user = caller.user]() { return db->user_capabilities(user); };
        auto r = co_await store_call(std::move(load));
        if (!r) co_return std::unexpected(std::move(r.error()));
        grantable = std::move(*r);
    }
    for (const auto& s : scopes) {
        if (std::find(grantable.begin(), grantable.end(), s) == grantable.end()) {
            co_return std::unexpected(ApiError::invalid_argument("scope '" + s + "' is not a capability you can grant"));
        }
    }
    std::optional<identity::Instant> expires_at;
    {
        auto e = identity::api_token_expiry(req.expires_in_days, platform::time::now());
        if (!e) co_return std::unexpected(ApiError::invalid_argument(e.error().message()));
        expires_at = *e;
    }
    std::string token = creds::new_personal_access_token();
    identity::NewApiToken row{caller.user.id, name, creds::hash_token(token), scopes, expires_at};
    auto store = [db, row = std::move(row)]() { return db->create_api_token(row); };
    http::Reply<CreateTokenResp> reply;
    reply.code = http::status::created;
    {
        auto r = co_await store_call(std::move(store));
        if (!r) co_return std::unexpected(std::move(r.error()));
        reply.body = CreateTokenResp{std::move(token), r->id, std::move(r->name), std::move(r->scopes),
                                     r->created_at, std::nullopt, r->expires_at};
    }
    co_return reply;
}

// Only requests of the page's own origin: the answer carries a full-power credential.
bool same_origin_request(const http::Request& req) {
    if (auto site = req.header("sec-fetch-site")) {
        if (*site != "same-origin" && *site != "none") return false;
    }
    auto self = [&]() -> std::optional<std::string> {
        auto v = req.header("x-forwarded-host");
        if (!v) v = req.header(http::field::host);
        if (!v) return std::nullopt;
        return host_of(*v);
    }();
    for (http::field f : {http::field::origin, http::field::referer}) {
        auto v = req.header(f);
        if (!v) continue;
        auto h = host_of(*v);
        if (!h || !self || *h != *self) return false;
    }
    return true;
}

}  // namespace

http::Route create_token(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req, http::Json<CreateTokenReq> body)
                                   -> Task<ApiResult<http::Reply<CreateTokenResp>>> {
        const CurrentUser* caller = current_user(req);
        if (!caller) {
            return []() -> Task<ApiResult<http::Reply<CreateTokenResp>>> {
                co_return std::unexpected(ApiError::unauthenticated("authentication required"));
            }();
        }
        return do_create(st.ptr, *caller, std::move(body.value));
    });
}

http::Route list_tokens(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req) -> Task<ApiResult<TokensListResp>> {
        const CurrentUser* caller = current_user(req);
        if (!caller) co_return std::unexpected(ApiError::unauthenticated("authentication required"));
        auto db = st->platform_db;
        auto load = [db, id = caller->user.id]() { return db->list_api_tokens(id); };
        TokensListResp out;
        {
            auto r = co_await store_call(std::move(load));
            if (!r) co_return std::unexpected(std::move(r.error()));
            out.tokens = std::move(*r);
        }
        co_return out;
    });
}

http::Route revoke_token(const std::shared_ptr<ApiState>& state) {
    http::Handler h = [state](http::Request& req) -> Task<http::Response> {
        const CurrentUser* caller = current_user(req);
        if (!caller) co_return http::error_response(ApiError::unauthenticated("authentication required"));
        std::int64_t id = 0;
        {
            auto p = http::path_record<TokenPath>(req);
            if (!p) co_return std::move(p.error());
            id = p->id;
        }
        auto db = state->platform_db;
        auto revoke = [db, user = caller->user.id, id]() { return db->revoke_api_token(user, id); };
        std::optional<ApiError> failed;
        bool revoked = false;
        {
            auto r = co_await store_call(std::move(revoke));
            if (!r) failed = std::move(r.error());
            else revoked = *r;
        }
        if (failed) co_return http::error_response(*failed);
        if (!revoked) co_return http::error_response(ApiError::not_found("no such token"));
        co_return http::Response(http::status::no_content);
    };
    return http::Route{std::move(h), nullptr};
}

http::Route legacy_token(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st,
                                  http::Request& req) -> Task<ApiResult<http::Reply<AuthTokenResp>>> {
        if (st->settings.disable_legacy_auth_token) {
            co_return std::unexpected(ApiError::gone(
                "GET /auth/token has been retired; create a scoped personal access token at POST /auth/tokens"));
        }
        if (!same_origin_request(req)) {
            co_return std::unexpected(
                ApiError::forbidden("cross-site request blocked: Origin does not match the request host"));
        }
        const CurrentUser* caller = current_user(req);
        if (!caller) co_return std::unexpected(ApiError::unauthenticated("not signed in"));
        if (caller->user.must_change_password) {
            co_return std::unexpected(ApiError::password_change_required(
                "replace the temporary password before requesting a bearer token"));
        }
        auto token = request_token(req.headers());
        if (!token) co_return std::unexpected(ApiError::unauthenticated("no session cookie present"));
        const std::int64_t user_id = caller->user.id;
        AuditRecord entry{user_id, "auth.token.legacy_issued", user_resource(user_id), std::nullopt};
        co_await record_audit(st.ptr, std::move(entry));
        http::Reply<AuthTokenResp> reply;
        reply.headers.set("Deprecation", "true");
        reply.headers.set("Link", "</api/v1/auth/tokens>; rel=\"successor-version\"");
        reply.body = AuthTokenResp{std::move(*token),
                                   "GET /auth/token is deprecated: it returns a full-power, session-lived bearer. "
                                   "Create a scoped personal access token at POST /auth/tokens instead."};
        co_return reply;
    });
}

}  // namespace korvane::api::handlers::auth
