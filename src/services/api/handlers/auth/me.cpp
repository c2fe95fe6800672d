#include <algorithm>

#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/admin_records.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
using platform::async::Task;

struct AuthStatusResp {
    bool bootstrapped = false;
    std::optional<identity::User> user;
    std::vector<std::string> capabilities;
    std::vector<std::string> action_capabilities;
    std::vector<identity::RoleAssigned> roles;
    std::optional<std::string> dashboard_note;
    bool dashboard_status_only = false;
    bool service_kiosk_mode = false;
    bool auth_disabled = false;
};
KORVANE_RECORD(AuthStatusResp, "AuthStatusResp", skip_unknown, field("bootstrapped", &AuthStatusResp::bootstrapped),
               field("user", &AuthStatusResp::user, skip_if_absent),
               field("capabilities", &AuthStatusResp::capabilities),
               field("action_capabilities", &AuthStatusResp::action_capabilities),
               field("roles", &AuthStatusResp::roles),
               field("dashboard_note", &AuthStatusResp::dashboard_note, skip_if_absent),
               field("dashboard_status_only", &AuthStatusResp::dashboard_status_only),
               field("service_kiosk_mode", &AuthStatusResp::service_kiosk_mode),
               field("auth_disabled", &AuthStatusResp::auth_disabled))

namespace {

Task<ApiResult<AuthStatusResp>> do_status(std::shared_ptr<ApiState> state, std::optional<CurrentUser> caller) {
    auto db = state->platform_db;
    AuthStatusResp out;
    {
        auto count = [db]() { return db->count_users(builtin_user_email); };
        auto r = co_await store_call(std::move(count));
        if (!r) co_return std::unexpected(std::move(r.error()));
        out.bootstrapped = *r > 0;
    }
    if (caller) {
        // One read after the other, never at once.
        {
            auto menu = [db, user = caller->user]() { return db->user_menu_capabilities(user); };
            auto r = co_await store_call(std::move(menu));
            if (!r) co_return std::unexpected(std::move(r.error()));
            out.capabilities = std::move(*r);
        }
        {
            auto actions = [db, user = caller->user]() { return db->user_capabilities(user); };
            auto r = co_await store_call(std::move(actions));
            if (!r) co_return std::unexpected(std::move(r.error()));
            out.action_capabilities = std::move(*r);
        }
        if (caller->token_scopes) {
            const auto& scopes = *caller->token_scopes;
            std::erase_if(out.action_capabilities, [&](const std::string& k) {
                return std::find(scopes.begin(), scopes.end(), k) == scopes.end();
            });
        }
        {
            auto roles = [db, id = caller->user.id]() { return db->roles_of_user(id); };
            auto r = co_await store_call(std::move(roles));
            if (!r) co_return std::unexpected(std::move(r.error()));
            for (auto& role : *r) out.roles.push_back(identity::RoleAssigned::of(std::move(role)));
        }
        out.user = caller->user;
    }
    const auto& note = state->settings.dashboard_note;
    if (note && !platform::text::is_blank(*note)) out.dashboard_note = *note;
    out.dashboard_status_only = state->settings.dashboard_status_only;
    // Only the form without authentication runs every request as the built-in user.
    out.auth_disabled = !state->auth_enabled;
    out.service_kiosk_mode = !state->auth_enabled;
    co_return out;
}

}  // namespace

http::Route me(const std::shared_ptr<ApiState>&) {
    return http::handle([](http::Request& req) -> Task<ApiResult<AuthResp>> {
        const CurrentUser* caller = current_user(req);
        if (!caller) co_return std::unexpected(ApiError::unauthenticated("not signed in"));
        co_return AuthResp{caller->user};
    });
}

http::Route status(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req) -> Task<ApiResult<AuthStatusResp>> {
        std::optional<CurrentUser> caller;
        if (const CurrentUser* c = current_user(req)) caller = *c;
        return do_status(st.ptr, std::move(caller));
    });
}

}  // namespace korvane::api::handlers::auth
