// Directory groups: create, switch member visibility, delete. Groups grant no data access; they
// only decide who may find whom.
#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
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

struct CreateUserGroupReq {
    std::string name;
    std::optional<std::string> description;
    bool members_visible = true;
};
KORVANE_RECORD(CreateUserGroupReq, "CreateUserGroupReq", skip_unknown,
    field("name", &CreateUserGroupReq::name),
    field("description", &CreateUserGroupReq::description, skip_if_absent),
    field("members_visible", &CreateUserGroupReq::members_visible, default_value(true)))

struct UpdateUserGroupReq {
    bool members_visible = true;
};
KORVANE_RECORD(UpdateUserGroupReq, "UpdateUserGroupReq", skip_unknown,
    field("members_visible", &UpdateUserGroupReq::members_visible))

struct GroupPath {
    std::int64_t id = 0;
};
KORVANE_RECORD(GroupPath, "GroupPath", skip_unknown, field("id", &GroupPath::id))

// Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

Task<void> record_group_audit(std::shared_ptr<ApiState> state, std::int64_t actor, std::int64_t group_id,
                              std::string action, std::optional<nlohmann::json> detail) {
    std::string text_1 = std::string("user_group:") + std::to_string(group_id);
    co_await record_entry_audit(std::move(state), actor, std::move(action), std::move(text_1),
                                std::move(detail));
}

Task<ApiResult<http::Reply<identity::UserGroup>>> handle_create(http::State<ApiState> st, http::Request& req,
                                                                 http::Json<CreateUserGroupReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_2 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_2))) {
        co_return std::unexpected(std::move(*refused));
    }
    std::string name(text::trim_unicode_ws(body->name));
    if (name.empty() || char_count(name) > 80) {
        co_return std::unexpected(ApiError::invalid_argument("group name must contain 1 to 80 characters"));
    }
    auto description = non_empty(trimmed(body->description));
    if (description && char_count(*description) > 500) {
        co_return std::unexpected(ApiError::invalid_argument("group description must not exceed 500 characters"));
    }
    auto db = st->platform_db;
    identity::UserGroup group;
    {
        auto job_3 = [db, name, description, visible = body->members_visible] {
            return db->create_user_group(name, description, visible);
        };
        auto r = co_await store_call(std::move(job_3));
        if (!r) {
            if (is_unique_violation(r.error())) co_return std::unexpected(ApiError::conflict("group name already in use"));
            co_return std::unexpected(std::move(r.error()));
        }
        group = std::move(*r);
    }
    nlohmann::json detail_8 = {{std::string("name"), group.name}};
    std::string text_4 = std::string("user_group.create");
    co_await record_group_audit(st.ptr, caller->user.id, group.id, std::move(text_4),
                                std::move(detail_8));
    co_return http::Reply<identity::UserGroup>{.code = http::status::created, .body = std::move(group)};
}

Task<ApiResult<identity::UserGroup>> handle_update(http::State<ApiState> st, http::Request& req,
                                                   http::Path<GroupPath> path, http::Json<UpdateUserGroupReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_5 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_5))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = st->platform_db;
    std::optional<identity::UserGroup> group;
    {
        auto job_6 = [db, id = path->id, visible = body->members_visible] {
            return db->set_user_group_members_visible(id, visible);
        };
        auto r = co_await store_call(std::move(job_6));
        if (!r) co_return std::unexpected(std::move(r.error()));
        group = std::move(*r);
    }
    if (!group) co_return std::unexpected(ApiError::not_found("no such group"));
    nlohmann::json detail_9 = {{std::string("members_visible"), group->members_visible}};
    std::string text_7 = std::string("user_group.visibility_update");
    co_await record_group_audit(st.ptr, caller->user.id, group->id, std::move(text_7),
                                std::move(detail_9));
    co_return std::move(*group);
}

Task<ApiResult<void>> handle_delete(std::shared_ptr<ApiState> state, CurrentUser caller, GroupPath path, NoBody) {
    std::string text_8 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(state, caller, std::move(text_8))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = state->platform_db;
    identity::GroupDeleteOutcome outcome{};
    {
        auto job_9 = [db, id = path.id] { return db->delete_user_group(id); };
        auto r = co_await store_call(std::move(job_9));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = *r;
    }
    if (outcome == identity::GroupDeleteOutcome::NotFound) co_return std::unexpected(ApiError::not_found("no such group"));
    if (outcome == identity::GroupDeleteOutcome::SystemGroup) {
        co_return std::unexpected(ApiError::conflict("system group cannot be deleted"));
    }
    std::string text_10 = std::string("user_group.delete");
    co_await record_group_audit(state, caller.user.id, path.id, std::move(text_10), std::nullopt);
    co_return ApiResult<void>{};
}

}  // namespace

http::Route create_group(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_create); }
http::Route update_group(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_update); }
http::Route delete_group(const std::shared_ptr<ApiState>& state) {
    return no_content_route<GroupPath, NoBody>(state, &handle_delete);
}

}  // namespace korvane::api::handlers::accounts
