// Credentials an administrator manages without choosing them for anyone: accounts with a temporary
// password, a fresh temporary password, an administrator-set password and ending every session.
#include <algorithm>

#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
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

struct CreateTemporaryUserReq {
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::int64_t> role_id;
    std::string locale = "ru";
};
KORVANE_RECORD(CreateTemporaryUserReq, "CreateTemporaryUserReq", skip_unknown,
    field("email", &CreateTemporaryUserReq::email),
    field("display_name", &CreateTemporaryUserReq::display_name, skip_if_absent),
    field("role_id", &CreateTemporaryUserReq::role_id, skip_if_absent),
    field("locale", &CreateTemporaryUserReq::locale, default_value(std::string("ru"))))

struct TemporaryPasswordResp {
    identity::User user;
    std::string temporary_password;
};
KORVANE_RECORD(TemporaryPasswordResp, "TemporaryPasswordResp", skip_unknown,
    field("user", &TemporaryPasswordResp::user),
    field("temporary_password", &TemporaryPasswordResp::temporary_password))

struct SetPasswordReq {
    std::string password;
};
KORVANE_RECORD(SetPasswordReq, "SetPasswordReq", skip_unknown, field("password", &SetPasswordReq::password))

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
               return low(x) == low(y);
           });
}

Task<ApiResult<http::Reply<TemporaryPasswordResp>>> handle_create_temporary(
    http::State<ApiState> st, http::Request& req, http::Json<CreateTemporaryUserReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_1 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_1))) {
        co_return std::unexpected(std::move(*refused));
    }
    std::string email(text::trim_unicode_ws(body->email));
    if (!api::auth::is_valid_email(email)) co_return std::unexpected(ApiError::invalid_argument("invalid email"));
    auto locale = normalize_locale(body->locale);
    if (!locale) co_return std::unexpected(ApiError::invalid_argument("locale must be 'ru' or 'en'"));

    auto db = st->platform_db;
    std::optional<identity::Role> role;
    {
        auto job_2 = [db] { return db->list_roles(); };
        auto r = co_await store_call(std::move(job_2));
        if (!r) co_return std::unexpected(std::move(r.error()));
        for (auto& candidate : *r) {
            if (body->role_id ? candidate.id == *body->role_id : ascii_iequals(candidate.name, "desk_operator")) {
                role = std::move(candidate);
                break;
            }
        }
    }
    if (!role) co_return std::unexpected(ApiError::conflict("Desk Operator role is unavailable"));
    if (auto refused = co_await auth::ensure_grantable_capabilities(st.ptr, *caller, role->capabilities)) {
        co_return std::unexpected(std::move(*refused));
    }
    std::string password = api::auth::generate_temporary_password();
    std::string hash;
    {
        auto h = co_await hash_password_capped(st.ptr, password, true);
        if (!h) co_return std::unexpected(std::move(h.error()));
        hash = std::move(*h);
    }
    identity::NewTemporaryUser row{.email = email, .password_hash = std::move(hash), .locale = *locale,
                                   .display_name = non_empty(trimmed(body->display_name))};
    identity::TemporaryUserOutcome outcome;
    {
        auto job_3 = [db, row = std::move(row), role_id = role->id, by = caller->user.id] {
            return db->create_user_with_temporary_password(row, role_id, by);
        };
        auto r = co_await store_call(std::move(job_3));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = std::move(*r);
    }
    if (outcome.kind == identity::TemporaryUserOutcome::EmailInUse) {
        co_return std::unexpected(ApiError::conflict("email already in use"));
    }
    if (outcome.kind == identity::TemporaryUserOutcome::RoleUnavailable) {
        co_return std::unexpected(ApiError::conflict("selected role is unavailable"));
    }
    identity::User user = std::move(*outcome.user);
    std::string text_4 = std::string("temporary-password");
    co_await provision_user_workspace(st.ptr, user.id, std::move(text_4));
    nlohmann::json detail_10 = {{std::string("email"), user.email}, {std::string("locale"), *locale}, {std::string("role_id"), role->id}};
    std::string text_5 = std::string("user.create_temporary_password");
    co_await record_user_audit(st.ptr, caller->user.id, std::move(text_5), user.id,
                               std::move(detail_10));
    co_return http::Reply<TemporaryPasswordResp>{
        .code = http::status::created, .body = TemporaryPasswordResp{std::move(user), std::move(password)}};
}

Task<ApiResult<TemporaryPasswordResp>> handle_issue_temporary(http::State<ApiState> st, http::Request& req,
                                                              http::Path<UserPath> path) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_6 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_6))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (auto refused = co_await ensure_can_manage_user(st.ptr, *caller, path->id, true)) {
        co_return std::unexpected(std::move(*refused));
    }
    std::string password = api::auth::generate_temporary_password();
    std::string hash;
    {
        auto h = co_await hash_password_capped(st.ptr, password, true);
        if (!h) co_return std::unexpected(std::move(h.error()));
        hash = std::move(*h);
    }
    auto db = st->platform_db;
    std::optional<identity::User> user;
    {
        auto job_7 = [db, id = path->id, hash = std::move(hash)] { return db->set_temporary_password(id, hash); };
        auto r = co_await store_call(std::move(job_7));
        if (!r) co_return std::unexpected(std::move(r.error()));
        user = std::move(*r);
    }
    if (!user) co_return std::unexpected(ApiError::not_found("no such user"));
    std::string text_8 = std::string("user.temporary_password_issued");
    co_await record_user_audit(st.ptr, caller->user.id, std::move(text_8), path->id, std::nullopt);
    co_return TemporaryPasswordResp{std::move(*user), std::move(password)};
}

Task<ApiResult<void>> handle_set_password(std::shared_ptr<ApiState> state, CurrentUser caller, UserPath path,
                                          SetPasswordReq body) {
    std::string text_9 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(state, caller, std::move(text_9))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (auto refused = co_await ensure_can_manage_user(state, caller, path.id, true)) {
        co_return std::unexpected(std::move(*refused));
    }
    if (auto policy = api::auth::check_password_policy(body.password); !policy) {
        co_return std::unexpected(ApiError::invalid_argument(policy.error().message()));
    }
    std::string hash;
    {
        auto h = co_await hash_password_capped(state, std::move(body.password), true);
        if (!h) co_return std::unexpected(std::move(h.error()));
        hash = std::move(*h);
    }
    auto db = state->platform_db;
    bool found = false;
    {
        auto job_10 = [db, id = path.id, hash = std::move(hash)] { return db->admin_reset_password(id, hash); };
        auto r = co_await store_call(std::move(job_10));
        if (!r) co_return std::unexpected(std::move(r.error()));
        found = *r;
    }
    if (!found) co_return std::unexpected(ApiError::not_found("no such user"));
    std::string text_11 = std::string("user.password_reset");
    co_await record_user_audit(state, caller.user.id, std::move(text_11), path.id, std::nullopt);
    co_return ApiResult<void>{};
}

Task<ApiResult<void>> handle_revoke_all(std::shared_ptr<ApiState> state, CurrentUser caller, UserPath path, NoBody) {
    std::string text_12 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(state, caller, std::move(text_12))) {
        co_return std::unexpected(std::move(*refused));
    }
    if (auto refused = co_await ensure_can_manage_user(state, caller, path.id, false)) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = state->platform_db;
    {
        auto job_13 = [db, id = path.id] { return db->delete_sessions_for_user(id); };
        auto r = co_await store_call(std::move(job_13));
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    std::string text_14 = std::string("user.sessions_revoke_all");
    co_await record_user_audit(state, caller.user.id, std::move(text_14), path.id, std::nullopt);
    co_return ApiResult<void>{};
}

}  // namespace

http::Route create_temporary_user(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, &handle_create_temporary);
}
http::Route issue_temporary_password(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, &handle_issue_temporary);
}
http::Route set_password(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserPath, SetPasswordReq>(state, &handle_set_password);
}
http::Route revoke_all_sessions(const std::shared_ptr<ApiState>& state) {
    return no_content_route<UserPath, NoBody>(state, &handle_revoke_all);
}

}  // namespace korvane::api::handlers::accounts
