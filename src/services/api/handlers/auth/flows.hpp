// Registration, password reset, the temporary-password change and role management. Each function
// builds the route of one endpoint for the route table (paths relative to /api/v1).
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::auth {

// POST /auth/register (public)
platform::http::Route register_user(const std::shared_ptr<ApiState>& state);
// POST /auth/forgot-password (public)
platform::http::Route forgot_password(const std::shared_ptr<ApiState>& state);
// POST /auth/reset-password (public)
platform::http::Route reset_password(const std::shared_ptr<ApiState>& state);
// POST /auth/change-password (protected)
platform::http::Route change_required_password(const std::shared_ptr<ApiState>& state);
// GET /capabilities (protected)
platform::http::Route list_capabilities(const std::shared_ptr<ApiState>& state);
// GET /roles (protected)
platform::http::Route list_roles(const std::shared_ptr<ApiState>& state);
// POST /roles (protected)
platform::http::Route create_role(const std::shared_ptr<ApiState>& state);
// PATCH /roles/:id (protected)
platform::http::Route update_role(const std::shared_ptr<ApiState>& state);
// DELETE /roles/:id (protected)
platform::http::Route delete_role(const std::shared_ptr<ApiState>& state);

}  // namespace korvane::api::handlers::auth
