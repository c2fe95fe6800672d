// The capability catalogue and role management: every endpoint needs "roles.manage", and nobody
// grants an action key they do not hold.
#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/handlers/auth/flows.hpp"
#include "services/api/identity/admin_records.hpp"
#include "services/api/identity/capabilities.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace text = platform::text;
using platform::async::Task;

namespace {

constexpr std::string_view manage_key = "roles.manage";

struct CapabilityInfo {
    std::string key;
    std::string label;
    std::string category;
};
KORVANE_RECORD(CapabilityInfo, "CapabilityInfo", skip_unknown,
               field("key", &CapabilityInfo::key),
               field("label", &CapabilityInfo::label),
               field("category", &CapabilityInfo::category))

struct CapabilitiesResp {
    std::vector<CapabilityInfo> capabilities;
};
KORVANE_RECORD(CapabilitiesResp, "CapabilitiesResp", skip_unknown,
               field("capabilities", &CapabilitiesResp::capabilities))

// A role as the role administration answers it: a missing description is written as null.
struct RoleView {
    std::int64_t id = 0;
    std::string name;
    std::string label;
    std::optional<std::string> description;
    bool is_system = false;
    std::vector<std::string> capabilities;
    static RoleView of(identity::Role r) {
        return {r.id, std::move(r.name), std::move(r.label), std::move(r.description), r.is_system,
                std::move(r.capabilities)};
    }
};
KORVANE_RECORD(RoleView, "Role", skip_unknown, field("id", &RoleView::id), field("name", &RoleView::name),
               field("label", &RoleView::label), field("description", &RoleView::description),
               field("is_system", &RoleView::is_system), field("capabilities", &RoleView::capabilities))

struct RolesListResp {
    std::vector<RoleView> roles;
};
KORVANE_RECORD(RolesListResp, "RolesListResp", skip_unknown, field("roles", &RolesListResp::roles))

struct CreateRoleReq {
    std::string name;
    std::optional<std::string> description;
    std::vector<std::string> capabilities;
};
KORVANE_RECORD(CreateRoleReq, "CreateRoleReq", skip_unknown,
               field("name", &CreateRoleReq::name),
               field("description", &CreateRoleReq::description, skip_if_absent),
               field("capabilities", &CreateRoleReq::capabilities, defaulted))

struct UpdateRoleReq {
    std::optional<std::string> label;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> capabilities;
};
KORVANE_RECORD(UpdateRoleReq, "UpdateRoleReq", skip_unknown,
               field("label", &UpdateRoleReq::label, skip_if_absent),
               field("description", &UpdateRoleReq::description, skip_if_absent),
               field("capabilities", &UpdateRoleReq::capabilities, skip_if_absent))

struct RolePath {
    std::int64_t id = 0;
};
KORVANE_RECORD(RolePath, "RolePath", skip_unknown, field("id", &RolePath::id))

bool is_unique_violation(const ApiError& e) {
    const auto& cause = e.cause();
    std::string chain = cause ? cause->chain_text() : e.message();
    return chain.find("UNIQUE") != std::string::npos || chain.find("unique") != std::string::npos;
}

// The caller, or the refusal of a request that reached a protected route without one.
ApiResult<CurrentUser> caller_of(const http::Request& req) {
    const CurrentUser* c = current_user(req);
    if (!c) return std::unexpected(ApiError::unauthenticated("authentication required"));
    return *c;
}

Task<ApiResult<CapabilitiesResp>> handle_list_capabilities(http::State<ApiState> st, http::Request& req) {
    std::optional<CurrentUser> caller;
    {
        auto c = caller_of(req);
        if (!c) co_return std::unexpected(std::move(c.error()));
        caller = std::move(*c);
    }
    if (auto refused = co_await require_capability(st.ptr, *caller, std::string(manage_key))) {
        co_return std::unexpected(std::move(*refused));
    }
    CapabilitiesResp out;
    for (const auto& c : identity::MENU_CAPABILITIES) {
        out.capabilities.push_back({std::string(c.key), std::string(c.label), std::string(c.category)});
    }
    for (const auto& c : identity::ACTION_CAPABILITIES) {
        out.capabilities.push_back({std::string(c.key), std::string(c.label), std::string(c.category)});
    }
    co_return out;
}

Task<ApiResult<RolesListResp>> handle_list_roles(http::State<ApiState> st, http::Request& req) {
    std::optional<CurrentUser> caller;
    {
        auto c = caller_of(req);
        if (!c) co_return std::unexpected(std::move(c.error()));
        caller = std::move(*c);
    }
    if (auto refused = co_await require_capability(st.ptr, *caller, std::string(manage_key))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = st->platform_db;
    auto load = [db] { return db->list_roles(); };
    RolesListResp out;
    {
        auto r = co_await store_call(std::move(load));
        if (!r) co_return std::unexpected(std::move(r.error()));
        for (auto& role : *r) out.roles.push_back(RoleView::of(std::move(role)));
    }
    co_return out;
}

Task<ApiResult<http::Reply<RoleView>>> handle_create_role(http::State<ApiState> st, http::Request& req,
                                                                 http::Json<CreateRoleReq> body) {
    std::optional<CurrentUser> caller;
    {
        auto c = caller_of(req);
        if (!c) co_return std::unexpected(std::move(c.error()));
        caller = std::move(*c);
    }
    if (auto refused = co_await require_capability(st.ptr, *caller, std::string(manage_key))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (auto refused = co_await ensure_grantable_capabilities(st.ptr, *caller, body->capabilities)) {
        co_return std::unexpected(std::move(*refused));
    }
    std::string name(text::trim_unicode_ws(body->name));
    if (name.empty()) co_return std::unexpected(ApiError::invalid_argument("role name is required"));

    identity::NewRole role{.name = name, .label = name, .capabilities = std::move(body->capabilities),
                           .description = std::move(body->description)};
    auto db = st->platform_db;
    auto insert = [db, role = std::move(role)] { return db->create_role(role, std::nullopt); };
    std::optional<ApiError> failed;
    http::Reply<RoleView> reply{.code = http::status::created};
    {
        auto r = co_await store_call(std::move(insert));
        if (!r) failed = std::move(r.error());
        else reply.body = RoleView::of(std::move(*r));
    }
    if (failed) {
        if (is_unique_violation(*failed)) co_return std::unexpected(ApiError::conflict("role name already in use"));
        co_return std::unexpected(std::move(*failed));
    }
    co_return reply;
}

Task<ApiResult<RoleView>> handle_update_role(http::State<ApiState> st, http::Request& req,
                                                   http::Path<RolePath> path, http::Json<UpdateRoleReq> body) {
    std::optional<CurrentUser> caller;
    {
        auto c = caller_of(req);
        if (!c) co_return std::unexpected(std::move(c.error()));
        caller = std::move(*c);
    }
    if (auto refused = co_await require_capability(st.ptr, *caller, std::string(manage_key))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (body->capabilities) {
        if (auto refused = co_await ensure_grantable_capabilities(st.ptr, *caller, *body->capabilities)) {
            co_return std::unexpected(std::move(*refused));
        }
    }
    identity::RoleChanges changes{.label = std::move(body->label),
                                  .description = std::move(body->description),
                                  .capabilities = std::move(body->capabilities)};
    if (changes.label) changes.label = std::string(text::trim_unicode_ws(*changes.label));
    auto db = st->platform_db;
    auto update = [db, id = path->id, changes = std::move(changes)] { return db->update_role(id, changes, std::nullopt); };
    std::optional<identity::Role> updated;
    {
        auto r = co_await store_call(std::move(update));
        if (!r) co_return std::unexpected(std::move(r.error()));
        updated = std::move(*r);
    }
    if (!updated) co_return std::unexpected(ApiError::not_found("no such role"));
    co_return RoleView::of(std::move(*updated));
}

}  // namespace

http::Route list_capabilities(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, &handle_list_capabilities);
}
http::Route list_roles(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_list_roles); }
http::Route create_role(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_create_role); }
http::Route update_role(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_update_role); }

http::Route delete_role(const std::shared_ptr<ApiState>& state) {
    http::Handler h = [state](http::Request& req) -> Task<http::Response> {
        std::int64_t id = 0;
        {
            auto p = http::path_record<RolePath>(req);
            if (!p) co_return std::move(p.error());
            id = p->id;
        }
        std::optional<CurrentUser> caller;
        {
            auto c = caller_of(req);
            if (!c) co_return http::error_response(c.error());
            caller = std::move(*c);
        }
        if (auto refused = co_await require_capability(state, *caller, std::string(manage_key))) {
            co_return http::error_response(*refused);
        }
        auto db = state->platform_db;
        auto remove = [db, id] { return db->delete_role(id); };
        std::optional<ApiError> failed;
        identity::RoleDeleteOutcome outcome = identity::RoleDeleteOutcome::NotFound;
        {
            auto r = co_await store_call(std::move(remove));
            if (!r) failed = std::move(r.error());
            else outcome = *r;
        }
        if (failed) co_return http::error_response(*failed);
        switch (outcome) {
            case identity::RoleDeleteOutcome::Deleted:
                co_return http::Response(http::status::no_content);
            case identity::RoleDeleteOutcome::NotFound:
                co_return http::error_response(ApiError::not_found("no such role"));
            case identity::RoleDeleteOutcome::SystemRole:
                co_return http::error_response(ApiError::conflict("cannot delete a system role"));
        }
        co_return http::error_response(ApiError::not_found("no such role"));
    };
    auto doc = std::make_shared<http::RouteDoc>();
    doc->path = &platform::records::record_type_of<RolePath>();
    doc->any_success_status = true;
    return http::Route{std::move(h), std::move(doc)};
}

}  // namespace korvane::api::handlers::auth
