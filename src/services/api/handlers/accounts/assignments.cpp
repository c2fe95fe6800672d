// Role and directory-group assignment of one user: idempotent set operations on membership rows.
#include "platform/http/typed.hpp"
#include "services/api/handlers/accounts/accounts_routes.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/accounts/views.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::accounts {

namespace http = platform::http;
using auth::store_call;

namespace {

constexpr std::string_view manage_key = "users.manage";

Task<std::optional<ApiError>> check_manager(const std::shared_ptr<ApiState>& state, const CurrentUser& caller,
                                            std::int64_t target, bool takeover) {
    std::string text_1 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(state, caller, std::move(text_1))) co_return refused;
    co_return co_await ensure_can_manage_user(state, caller, target, takeover);
}

Task<ApiResult<void>> handle_assign_role(std::shared_ptr<ApiState> state, CurrentUser caller, UserRolePath path,
                                         NoBody) {
    // Adding a role to an account the caller could not take over would be no escalation by itself,
    // but the caller must not raise anybody above their own capabilities either.
    if (auto refused = co_await check_manager(state, caller, path.id, true)) co_return std::unexpected(*refused);
    auto db = state->platform_db;
    if (!caller.user.is_admin) {
        std::vector<std::string> keys;
        {
            auto job_2 = [db, id = path.role_id] { return db->role_capabilities(id); };
            auto r = co_await store_call(std::move(job_2));
            if (!r) co_return std::unexpected(std::move(r.error()));
            keys = std::move(*r);
        }
        if (auto refused = co_await auth::ensure_grantable_capabilities(state, caller, std::move(keys))) {
            co_return std::unexpected(std::move(*refused));
        }
    }
    identity::RoleAssignOutcome outcome{};
    {
        auto job_3 = [db, path] { return db->assign_role(path.id, path.role_id); };
        auto r = co_await store_call(std::move(job_3));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = *r;
    }
    if (outcome == identity::RoleAssignOutcome::UserNotFound) co_return std::unexpected(ApiError::not_found("no such user"));
    if (outcome == identity::RoleAssignOutcome::RoleNotFound) co_return std::unexpected(ApiError::not_found("no such role"));
    nlohmann::json detail_4 = {{std::string("role_id"), path.role_id}};
    std::string text_4 = std::string("user.role_assign");
    co_await record_user_audit(state, caller.user.id, std::move(text_4), path.id,
                               std::move(detail_4));
    co_return ApiResult<void>{};
}

Task<ApiResult<void>> handle_unassign_role(std::shared_ptr<ApiState> state, CurrentUser caller, UserRolePath path,
                                           NoBody) {
    if (auto refused = co_await check_manager(state, caller, path.id, false)) co_return std::unexpected(*refused);
    auto db = state->platform_db;
    {
        auto job_5 = [db, path] { return db->unassign_role(path.id, path.role_id); };
        auto r = co_await store_call(std::move(job_5));
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    nlohmann::json detail_5 = {{std::string("role_id"), path.role_id}};
    std::string text_6 = std::string("user.role_unassign");
    co_await record_user_audit(state, caller.user.id, std::move(text_6), path.id,
                               std::move(detail_5));
    co_return ApiResult<void>{};
}

Task<ApiResult<void>> handle_assign_group(std::shared_ptr<ApiState> state, CurrentUser caller, UserGroupPath path,
                                          NoBody) {
    if (auto refused = co_await check_manager(state, caller, path.id, false)) co_return std::unexpected(*refused);
    auto db = state->platform_db;
    identity::GroupMemberAddOutcome outcome{};
    {
        auto job_7 = [db, path, by = caller.user.id] { return db->add_user_group_member(path.id, path.group_id, by); };
        auto r = co_await store_call(std::move(job_7));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = *r;
    }
    if (outcome == identity::GroupMemberAddOutcome::UserNotFound) {
        co_return std::unexpected(ApiError::not_found("no such user"));
    }
    if (outcome == identity::GroupMemberAddOutcome::GroupNotFound) {
        co_return std::unexpected(ApiError::not_found("no such group"));
    }
    nlohmann::json detail_6 = {{std::string("group_id"), path.group_id}};
    std::string text_8 = std::string("user.group_assign");
    co_await record_user_audit(state, caller.user.id, std::move(text_8), path.id,
                               std::move(detail_6));
    co_return ApiResult<void>{};
}

Task<ApiResult<void>> handle_unassign_group(std::shared_ptr<ApiState> state, CurrentUser caller, UserGroupPath path,
                                            NoBody) {
    if (auto refused = co_await check_manager(state, caller, path.id, false)) co_return std::unexpected(*refused);
    auto db = state->platform_db;
    {
        auto job_9 = [db, path] { return db->remove_user_group_member(path.id, path.group_id); };
        auto r = co_await store_call(std::move(job_9));
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    nlohmann::json detail_7 = {{std::string("group_id"), path.group_id}};
    std::string text_10 = std::string("user.group_unassign");
    co_await record_user_audit(state, caller.user.id, std::move(text_10), path.id,
                               std::move(detail_7));
    co_return ApiResult<void>{};
}

}  // namespace

http::Route assign_role(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserRolePath, NoBody>(state, &handle_assign_role);
}
http::Route unassign_role(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserRolePath, NoBody>(state, &handle_unassign_role);
}
http::Route assign_group(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserGroupPath, NoBody>(state, &handle_assign_group);
}
http::Route unassign_group(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserGroupPath, NoBody>(state, &handle_unassign_group);
}

}  // namespace korvane::api::handlers::accounts
