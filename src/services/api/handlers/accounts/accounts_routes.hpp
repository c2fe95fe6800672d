// The account administration endpoints (users, temporary passwords, role and group assignment,
// groups, invitations and their public inspect and accept) and the audit listing. Each function
// builds the route of one endpoint for the route table (paths relative to /api/v1).
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::accounts {

using platform::http::Route;

Route list_users(const std::shared_ptr<ApiState>& state);                // GET /users
Route user_directory(const std::shared_ptr<ApiState>& state);            // GET /users/directory
Route create_user(const std::shared_ptr<ApiState>& state);               // POST /users
Route update_user(const std::shared_ptr<ApiState>& state);               // PATCH /users/:id
Route delete_user(const std::shared_ptr<ApiState>& state);               // DELETE /users/:id
Route create_temporary_user(const std::shared_ptr<ApiState>& state);     // POST /users/temporary
Route issue_temporary_password(const std::shared_ptr<ApiState>& state);  // POST /users/:id/temporary-password
Route set_password(const std::shared_ptr<ApiState>& state);              // POST /users/:id/password
Route revoke_all_sessions(const std::shared_ptr<ApiState>& state);       // POST /users/:id/sessions/revoke-all
Route assign_role(const std::shared_ptr<ApiState>& state);               // POST /users/:id/roles/:role_id
Route unassign_role(const std::shared_ptr<ApiState>& state);             // DELETE /users/:id/roles/:role_id
Route assign_group(const std::shared_ptr<ApiState>& state);              // POST /users/:id/groups/:group_id
Route unassign_group(const std::shared_ptr<ApiState>& state);            // DELETE /users/:id/groups/:group_id
Route create_group(const std::shared_ptr<ApiState>& state);              // POST /users/groups
Route update_group(const std::shared_ptr<ApiState>& state);              // PATCH /users/groups/:id
Route delete_group(const std::shared_ptr<ApiState>& state);              // DELETE /users/groups/:id
Route create_invitation(const std::shared_ptr<ApiState>& state);         // POST /users/invitations
Route resend_invitation(const std::shared_ptr<ApiState>& state);         // POST /users/invitations/:id/resend
Route revoke_invitation(const std::shared_ptr<ApiState>& state);         // DELETE /users/invitations/:id
Route inspect_invitation(const std::shared_ptr<ApiState>& state);        // POST /auth/invitations/inspect (public)
Route accept_invitation(const std::shared_ptr<ApiState>& state);         // POST /auth/invitations/accept (public)
Route list_audit(const std::shared_ptr<ApiState>& state);                // GET /audit

}  // namespace korvane::api::handlers::accounts
