// POST /auth/change-password: replaces a temporary password from the browser session that signed
// in with it, and closes every other way into the account in the same transaction.
#include "platform/http/typed.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/handlers/auth/flows.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace async = platform::async;
using platform::async::Task;

namespace {

struct ChangeRequiredPasswordReq {
    std::string new_password;
};
KORVANE_RECORD(ChangeRequiredPasswordReq, "ChangeRequiredPasswordReq", skip_unknown,
               field("new_password", &ChangeRequiredPasswordReq::new_password))

// The check that the new password differs from the temporary one, and the new hash.
struct Prepared {
    enum Kind { Hashed, SameAsTemporary, Failed } kind = Failed;
    std::string hash;
    std::optional<Error> error;
};

struct Applied {
    std::optional<identity::PasswordChangeOutcome> outcome;
    std::optional<Error> error;
};

Task<ApiResult<AuthResp>> handle_change(http::State<ApiState> st, http::Request& req,
                                        http::Json<ChangeRequiredPasswordReq> body) {
    std::shared_ptr<ApiState> state = st.ptr;
    const CurrentUser* caller = current_user(req);
    if (!caller) co_return std::unexpected(ApiError::unauthenticated("authentication required"));
    if (!caller->user.must_change_password) {
        co_return std::unexpected(ApiError::conflict("password change is not required"));
    }
    if (caller->session_token_hash.empty() || caller->token_scopes) {
        co_return std::unexpected(
            ApiError::unauthenticated("a browser login session is required to change a temporary password"));
    }
    if (auto policy = api::auth::check_password_policy(body->new_password); !policy) {
        co_return std::unexpected(ApiError::invalid_argument(policy.error().message()));
    }
    const std::int64_t user_id = caller->user.id;
    const std::string session_hash = caller->session_token_hash;

    auto db = state->platform_db;
    auto prepare = [db, email = caller->user.email, password = body->new_password]() -> Prepared {
        try {
            auto same = identity::verify_user_password(*db, email, password);
            if (!same) return Prepared{Prepared::Failed, {}, std::move(same.error())};
            if (*same) return Prepared{Prepared::SameAsTemporary};
            auto hash = identity::hash_password(password);
            if (!hash) return Prepared{Prepared::Failed, {}, std::move(hash.error())};
            return Prepared{Prepared::Hashed, std::move(*hash)};
        } catch (const std::exception& e) {
            return Prepared{Prepared::Failed, {}, Error(std::string("password verify join: ") + e.what())};
        }
    };
    Prepared prepared = co_await async::blocking(std::move(prepare));
    if (prepared.kind == Prepared::Failed) co_return std::unexpected(ApiError::internal(std::move(*prepared.error)));
    if (prepared.kind == Prepared::SameAsTemporary) {
        co_return std::unexpected(ApiError::invalid_argument("new password must differ from the temporary password"));
    }

    auto apply = [db, user_id, session_hash, hash = std::move(prepared.hash)]() -> Applied {
        try {
            auto r = db->complete_required_password_change(user_id, session_hash, hash);
            if (!r) return Applied{std::nullopt, std::move(r.error())};
            return Applied{std::move(*r), std::nullopt};
        } catch (const std::exception& e) {
            return Applied{std::nullopt, Error(std::string("password change join: ") + e.what())};
        }
    };
    Applied applied = co_await async::blocking(std::move(apply));
    if (applied.error) co_return std::unexpected(ApiError::internal(std::move(*applied.error)));
    using Kind = identity::PasswordChangeOutcome::Kind;
    switch (applied.outcome->kind) {
        case Kind::NotFound:
            co_return std::unexpected(ApiError::unauthenticated("account is unavailable"));
        case Kind::NotRequired:
            co_return std::unexpected(ApiError::conflict("password change is not required"));
        case Kind::SessionInvalid:
            co_return std::unexpected(ApiError::unauthenticated("login session is no longer valid"));
        case Kind::Completed:
            break;
    }
    AuditRecord e{.actor_user_id = user_id,
                  .action = "auth.temporary_password.changed",
                  .resource = user_resource(user_id)};
    co_await record_audit(state, std::move(e));
    co_return AuthResp{std::move(*applied.outcome->user)};
}

}  // namespace

http::Route change_required_password(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, &handle_change);
}

}  // namespace korvane::api::handlers::auth
