// POST /auth/register: the first account bootstraps the platform as its administrator and is signed
// in; afterwards only administrators register further (ordinary) accounts.
#include <nlohmann/json.hpp>

#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/handlers/auth/flows.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace text = platform::text;
using platform::async::Task;

namespace {

struct RegisterReq {
    std::string email;
    std::string password;
    std::optional<std::string> display_name;
};
KORVANE_RECORD(RegisterReq, "RegisterReq", skip_unknown,
               field("email", &RegisterReq::email),
               field("password", &RegisterReq::password),
               field("display_name", &RegisterReq::display_name, skip_if_absent))

ApiError refusal_for(bool has_caller) {
    return has_caller ? ApiError::forbidden("only admins can register new users")
                      : ApiError::unauthenticated("authentication required to register users");
}

Task<ApiResult<http::Reply<RegisterResp>>> handle_register(http::State<ApiState> st, http::Request& req,
                                                             http::Json<RegisterReq> body) {
    std::shared_ptr<ApiState> state = st.ptr;
    const CurrentUser* caller = current_user(req);
    const bool has_caller = caller != nullptr;
    const bool caller_is_admin = caller != nullptr && caller->user.is_admin;
    const std::optional<std::int64_t> caller_id = caller ? std::optional(caller->user.id) : std::nullopt;

    std::string email(text::trim_unicode_ws(body->email));
    if (!api::auth::is_valid_email(email)) co_return std::unexpected(ApiError::invalid_argument("invalid email"));
    if (auto policy = api::auth::check_password_policy(body->password); !policy) {
        co_return std::unexpected(ApiError::invalid_argument(policy.error().message()));
    }

    auto db = state->platform_db;
    // The built-in account exists on every data root and is nobody's: it never ends the bootstrap.
    // A cheap look first, so that refused requests never cost a password hash; the decision that
    // counts is taken again inside the insert's transaction.
    auto count = [db] { return db->count_users(builtin_user_email); };
    std::int64_t active = 0;
    {
        auto r = co_await store_call(std::move(count));
        if (!r) co_return std::unexpected(std::move(r.error()));
        active = *r;
    }
    if (active > 0 && !caller_is_admin) co_return std::unexpected(refusal_for(has_caller));

    identity::NewUser row;
    row.email = email;
    row.display_name = std::string(text::trim_unicode_ws(body->display_name.value_or("")));
    if (row.display_name->empty()) row.display_name.reset();
    auto hash_and_insert = [db, row = std::move(row), password = std::move(body->password), caller_is_admin]() mutable
        -> Result<std::optional<identity::RegisteredUser>> {
        KV_TRY(row.password_hash, identity::hash_password(password));
        return db->create_first_admin_or_user(row, caller_is_admin, builtin_user_email);
    };
    std::optional<ApiError> failed;
    std::optional<identity::RegisteredUser> made;
    bool refused = false;
    {
        auto r = co_await store_call(std::move(hash_and_insert));
        if (!r) {
            failed = std::move(r.error());
        } else if (!*r) {
            refused = true;
        } else {
            made = std::move(**r);
        }
    }
    if (failed) {
        const auto& cause = failed->cause();
        std::string chain = cause ? cause->chain_text() : failed->message();
        if (chain.find("UNIQUE") != std::string::npos || chain.find("unique") != std::string::npos) {
            co_return std::unexpected(ApiError::conflict("email already in use"));
        }
        co_return std::unexpected(std::move(*failed));
    }
    if (refused) co_return std::unexpected(refusal_for(has_caller));

    http::Reply<RegisterResp> reply{.code = http::status::created};
    reply.headers.set(http::field::content_type, "application/json");
    if (made->bootstrap) {
        bool secure = request_is_https(req.headers());
        std::optional<ApiError> session_failed;
        std::string cookie;
        {
            auto s = co_await start_session(state, req, made->user.id, secure);
            if (!s) session_failed = std::move(s.error());
            else cookie = std::move(s->cookie);
        }
        if (session_failed) co_return std::unexpected(std::move(*session_failed));
        reply.headers.set(http::field::set_cookie, cookie);
    }

    AuditRecord audit{.actor_user_id = caller_id.value_or(made->user.id),
                      .action = "auth.register",
                      .resource = user_resource(made->user.id),
                      .detail = nlohmann::json{{"bootstrap", made->bootstrap}, {"is_admin", made->user.is_admin}}};
    co_await record_audit(state, std::move(audit));
    reply.body = RegisterResp{.user = std::move(made->user), .bootstrap = made->bootstrap};
    co_return reply;
}

}  // namespace

http::Route register_user(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_register); }

}  // namespace korvane::api::handlers::auth
