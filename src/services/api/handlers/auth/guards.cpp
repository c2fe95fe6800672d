#include "services/api/handlers/auth/guards.hpp"

#include "platform/http/errors.hpp"
#include "services/api/api_error.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
using platform::async::Task;


http::Layer same_origin_guard(std::shared_ptr<ApiState> state) {
    const bool auth_enabled = state->auth_enabled;
    return [auth_enabled](http::Request& req, http::Next next) -> Task<http::Response> {
        // Without authentication a cookie proves nothing: every request is the built-in user.
        const bool refused = auth_enabled ? !origin_matches_host(req.method(), req.headers())
                                          : cross_site_unsafe(req.method(), req.headers());
        if (refused) {
            co_return http::error_response(
                ApiError::forbidden("cross-site request blocked: Origin does not match the request host"));
        }
        co_return co_await next(req);
    };
}

http::Layer require_authenticated() {
    return [](http::Request& req, http::Next next) -> Task<http::Response> {
        if (!current_user(req)) co_return http::error_response(ApiError::unauthenticated("authentication required"));
        co_return co_await next(req);
    };
}

http::Layer password_change_gate() {
    return [](http::Request& req, http::Next next) -> Task<http::Response> {
        const CurrentUser* caller = current_user(req);
        if (caller && caller->user.must_change_password && !req.path().ends_with("/auth/change-password")) {
            co_return http::error_response(
                ApiError::password_change_required("replace the temporary password before using KORVΛNE"));
        }
        co_return co_await next(req);
    };
}

}  // namespace korvane::api::handlers::auth
