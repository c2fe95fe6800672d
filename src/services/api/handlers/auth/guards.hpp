// The three guards in front of the protected routes, outermost first: same_origin_guard,
// require_authenticated, password_change_gate. Each passes the request on unchanged or answers
// with an ApiError. They read the CurrentUser that resolve_caller attached.
#pragma once

#include <memory>

#include "platform/http/layers.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::auth {

// 403 for a cookie-authenticated unsafe request from another site. With authentication off every
// request acts as the built-in user, so there an unsafe request from another site is refused
// whatever credential it carries.
platform::http::Layer same_origin_guard(std::shared_ptr<ApiState> state);
// 401 "authentication required" without a caller.
platform::http::Layer require_authenticated();
// 428 for a caller who must replace a temporary password, except on .../auth/change-password.
platform::http::Layer password_change_gate();

}  // namespace korvane::api::handlers::auth
