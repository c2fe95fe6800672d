// User administration: the manager's list, the people picker, creation, change and soft deletion.
#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/auth/account_requests.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/handlers/accounts/accounts_routes.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/accounts/views.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::accounts {

namespace http = platform::http;
namespace text = platform::text;
using auth::store_call;

namespace {

constexpr std::string_view manage_key = "users.manage";

struct UsersListResp {
    std::vector<UserRow> users;
    std::vector<InvitationView> invitations;
    std::vector<identity::UserGroup> groups;
};
KORVANE_RECORD(UsersListResp, "UsersListResp", skip_unknown,
    field("users", &UsersListResp::users),
    field("invitations", &UsersListResp::invitations),
    field("groups", &UsersListResp::groups))

struct UserDirectoryResp {
    std::vector<identity::UserDirectoryEntry> users;
};
KORVANE_RECORD(UserDirectoryResp, "UserDirectoryResp", skip_unknown, field("users", &UserDirectoryResp::users))

Task<ApiResult<UsersListResp>> handle_list(http::State<ApiState> st, http::Request& req) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_1 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_1))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = st->platform_db;
    UsersListResp out;
    {
        auto job_2 = [db] { return db->list_users_with_memberships(); };
        auto r = co_await store_call(std::move(job_2));
        if (!r) co_return std::unexpected(std::move(r.error()));
        for (const auto& u : *r) out.users.push_back(user_row(u));
    }
    {
        auto job_3 = [db] { return db->list_invitations(); };
        auto r = co_await store_call(std::move(job_3));
        if (!r) co_return std::unexpected(std::move(r.error()));
        for (const auto& i : *r) out.invitations.push_back(invitation_view(i));
    }
    {
        auto job_4 = [db] { return db->list_user_groups(); };
        auto r = co_await store_call(std::move(job_4));
        if (!r) co_return std::unexpected(std::move(r.error()));
        out.groups = std::move(*r);
    }
    co_return out;
}

Task<ApiResult<UserDirectoryResp>> handle_directory(http::State<ApiState> st, http::Request& req) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    auto db = st->platform_db;
    auto job_5 = [db, id = caller->user.id, admin = caller->user.is_admin] { return db->user_directory(id, admin); };
    auto r = co_await store_call(std::move(job_5));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return UserDirectoryResp{std::move(*r)};
}

Task<ApiResult<http::Reply<identity::User>>> handle_create(http::State<ApiState> st, http::Request& req,
                                                            http::Json<api::auth::CreateUserReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_6 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_6))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (body->is_admin && !caller->user.is_admin) {
        co_return std::unexpected(ApiError::forbidden("only an admin can create an admin user"));
    }
    std::string email(text::trim_unicode_ws(body->email));
    if (!api::auth::is_valid_email(email)) co_return std::unexpected(ApiError::invalid_argument("invalid email"));
    if (auto policy = api::auth::check_password_policy(body->password); !policy) {
        co_return std::unexpected(ApiError::invalid_argument(policy.error().message()));
    }
    std::string hash;
    {
        auto h = co_await hash_password_capped(st.ptr, std::move(body->password), true);
        if (!h) co_return std::unexpected(std::move(h.error()));
        hash = std::move(*h);
    }
    identity::NewUser row{.email = email,
                          .password_hash = std::move(hash),
                          .display_name = non_empty(trimmed(body->display_name)),
                          .is_admin = body->is_admin,
                          .preferred_locale = "ru",
                          .must_change_password = false};
    auto db = st->platform_db;
    identity::User created;
    {
        auto job_7 = [db, row = std::move(row)] { return db->create_user(row); };
        auto r = co_await store_call(std::move(job_7));
        if (!r) co_return std::unexpected(map_user_write_error(std::move(r.error())));
        created = std::move(*r);
    }
    if (!created.is_admin) {
        auto job_8 = [db, id = created.id] { return db->assign_member_role(id); };
        auto r = co_await store_call(std::move(job_8));
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    nlohmann::json detail_2 = {{std::string("email"), created.email}, {std::string("is_admin"), created.is_admin}};
    std::string text_9 = std::string("user.create");
    co_await record_user_audit(st.ptr, caller->user.id, std::move(text_9), created.id,
                               std::move(detail_2));
    co_return http::Reply<identity::User>{.code = http::status::created, .body = std::move(created)};
}

Task<ApiResult<identity::User>> handle_update(http::State<ApiState> st, http::Request& req, http::Path<UserPath> path,
                                              http::Json<api::auth::UpdateUserReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_10 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_10))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (body->is_admin && !caller->user.is_admin) {
        co_return std::unexpected(ApiError::forbidden("only an admin can change the admin flag"));
    }
    // A new address lets whoever controls it reset the password: the same guard as a password set.
    const bool takeover = body->email.has_value();
    if (auto refused = co_await ensure_can_manage_user(st.ptr, *caller, path->id, takeover)) {
        co_return std::unexpected(std::move(*refused));
    }
    identity::UserPatch patch{.email = trimmed(body->email), .display_name = body->display_name,
                              .is_admin = body->is_admin};
    if (patch.email && !api::auth::is_valid_email(*patch.email)) {
        co_return std::unexpected(ApiError::invalid_argument("invalid email"));
    }
    auto db = st->platform_db;
    identity::UserChangeOutcome outcome;
    {
        auto job_11 = [db, id = path->id, patch = std::move(patch)] { return db->update_user(id, patch); };
        auto r = co_await store_call(std::move(job_11));
        if (!r) co_return std::unexpected(map_user_write_error(std::move(r.error())));
        outcome = std::move(*r);
    }
    using Kind = identity::UserChangeOutcome::Kind;
    if (outcome.kind == Kind::NotFound) co_return std::unexpected(ApiError::not_found("no such user"));
    if (outcome.kind == Kind::LastAdmin) co_return std::unexpected(ApiError::conflict("cannot remove the last admin"));
    identity::User user = std::move(*outcome.user);
    nlohmann::json detail_3 = {{std::string("is_admin"), user.is_admin}};
    std::string text_12 = std::string("user.update");
    co_await record_user_audit(st.ptr, caller->user.id, std::move(text_12), user.id,
                               std::move(detail_3));
    co_return user;
}

Task<ApiResult<void>> handle_delete(std::shared_ptr<ApiState> state, CurrentUser caller, UserPath path, NoBody) {
    std::string text_13 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(state, caller, std::move(text_13))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (path.id == caller.user.id) co_return std::unexpected(ApiError::conflict("cannot delete your own account"));
    if (auto refused = co_await ensure_can_manage_user(state, caller, path.id, false)) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = state->platform_db;
    identity::UserChangeOutcome outcome;
    {
        auto job_14 = [db, id = path.id] { return db->delete_user(id); };
        auto r = co_await store_call(std::move(job_14));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = std::move(*r);
    }
    using Kind = identity::UserChangeOutcome::Kind;
    if (outcome.kind == Kind::NotFound) co_return std::unexpected(ApiError::not_found("no such user"));
    if (outcome.kind == Kind::LastAdmin) co_return std::unexpected(ApiError::conflict("cannot delete the last admin"));
    std::string text_15 = std::string("user.delete");
    co_await record_user_audit(state, caller.user.id, std::move(text_15), path.id, std::nullopt);
    co_return ApiResult<void>{};
}

}  // namespace

http::Route list_users(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_list); }
http::Route user_directory(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_directory); }
http::Route create_user(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_create); }
http::Route update_user(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_update); }
http::Route delete_user(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserPath, NoBody>(state, &handle_delete);
}

}  // namespace korvane::api::handlers::accounts
