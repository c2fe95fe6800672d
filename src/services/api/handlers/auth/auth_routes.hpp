// The sign-in, current-user, session and personal access token endpoints. Each function builds the
// route of one endpoint for the route table (paths relative to /api/v1).
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::auth {

// POST /auth/login (public)
platform::http::Route login(const std::shared_ptr<ApiState>& state);
// POST /auth/logout (public)
platform::http::Route logout(const std::shared_ptr<ApiState>& state);
// GET /auth/me (public)
platform::http::Route me(const std::shared_ptr<ApiState>& state);
// GET /auth/status (public)
platform::http::Route status(const std::shared_ptr<ApiState>& state);
// GET /auth/sessions (protected)
platform::http::Route list_sessions(const std::shared_ptr<ApiState>& state);
// DELETE /auth/sessions/:id (protected)
platform::http::Route revoke_session(const std::shared_ptr<ApiState>& state);
// POST /auth/tokens (protected)
platform::http::Route create_token(const std::shared_ptr<ApiState>& state);
// GET /auth/tokens (protected)
platform::http::Route list_tokens(const std::shared_ptr<ApiState>& state);
// DELETE /auth/tokens/:id (protected)
platform::http::Route revoke_token(const std::shared_ptr<ApiState>& state);
// GET /auth/token (public): the deprecated echo of the request's own credential.
platform::http::Route legacy_token(const std::shared_ptr<ApiState>& state);

}  // namespace korvane::api::handlers::auth
