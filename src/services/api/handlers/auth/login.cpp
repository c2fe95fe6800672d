#include <optional>
#include <string>

#include "platform/http/typed.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/auth/rate_limit.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace creds = korvane::api::auth;
using platform::async::Task;

struct LoginReq {
    std::string email;
    std::string password;
    std::optional<std::string> captcha_id;
    std::optional<std::string> captcha_answer;
};
KORVANE_RECORD(LoginReq, "LoginReq", skip_unknown, field("email", &LoginReq::email),
               field("password", &LoginReq::password), field("captcha_id", &LoginReq::captcha_id),
               field("captcha_answer", &LoginReq::captcha_answer))

namespace {

// One attempt whose verification has started: unless disarmed it counts as a failure when it ends,
// also when the request is dropped while the password is being checked.
class LoginAttemptGuard {
public:
    LoginAttemptGuard(std::shared_ptr<creds::LoginRateLimiter> limiter, std::string subject, std::string address)
        : limiter_(std::move(limiter)), subject_(std::move(subject)), address_(std::move(address)) {}
    LoginAttemptGuard(const LoginAttemptGuard&) = delete;
    LoginAttemptGuard& operator=(const LoginAttemptGuard&) = delete;
    ~LoginAttemptGuard() {
        if (armed_ && limiter_) limiter_->record_failure(subject_, address_);
    }
    void disarm() { armed_ = false; }

private:
    std::shared_ptr<creds::LoginRateLimiter> limiter_;
    std::string subject_;
    std::string address_;
    bool armed_ = true;
};

// The first 120 code points of the address as typed.
std::string logged_address(std::string_view address) {
    std::size_t i = 0;
    int points = 0;
    while (i < address.size() && points < 120) {
        const auto c = static_cast<unsigned char>(address[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        i = std::min(address.size(), i + len);
        ++points;
    }
    return std::string(address.substr(0, i));
}

Task<ApiResult<http::Reply<AuthResp>>> do_login(std::shared_ptr<ApiState> state, const http::Request& req,
                                                LoginReq body) {
    if (body.password.empty()) co_return std::unexpected(ApiError::unauthenticated("invalid credentials"));
    const std::string_view address = platform::text::trim_unicode_ws(body.email);
    std::optional<std::string> key = creds::normalize_request_email(body.email);
    const std::string subject = key ? *key : std::string(creds::invalid_email_subject);
    const std::string ip = client_ip(req);
    auto limiter = state->login_limiter;
    if (limiter && !limiter->is_allowed(subject, ip)) {
        co_return std::unexpected(
            ApiError::too_many_requests("too many login attempts; please wait a few minutes and try again"));
    }
    auto permit = state->password_verify_permits.try_acquire();
    if (!permit) {
        co_return std::unexpected(ApiError::too_many_requests("login verification is busy; please retry in a moment"));
    }
    LoginAttemptGuard guard(limiter, subject, ip);

    // The permit goes with the task, so it is held until the verification ends even if this request
    // is dropped meanwhile.
    auto db = state->platform_db;
    auto verify = [db, key, password = std::move(body.password), permit = std::move(*permit)]() {
        std::optional<std::string_view> email;
        if (key) email = *key;
        return identity::verify_login(*db, email, password);
    };
    std::optional<identity::User> user;
    {
        auto r = co_await store_call(std::move(verify));
        if (!r) {
            ApiError e = std::move(r.error());
            if (e.kind() == ApiError::Kind::Internal && e.message().starts_with("join: ")) {
                e = ApiError::internal(Error("login verify " + e.message()));
            }
            co_return std::unexpected(std::move(e));
        }
        user = std::move(*r);
    }
    if (!user) {
        guard.disarm();
        if (limiter) limiter->record_failure(subject, ip);
        nlohmann::json detail = {{"email", logged_address(address)}, {"ip", ip}, {"reason", "credentials"}};
        AuditRecord failed{std::nullopt, "auth.login.failed", std::nullopt, std::move(detail)};
        co_await record_audit(state, std::move(failed));
        co_return std::unexpected(ApiError::unauthenticated("invalid credentials"));
    }

    const bool secure = request_is_https(req.headers());
    std::string cookie;
    {
        auto s = co_await start_session(state, req, user->id, secure);
        if (!s) co_return std::unexpected(std::move(s.error()));
        cookie = std::move(s->cookie);
    }
    if (limiter) limiter->clear_subject(subject);
    guard.disarm();
    AuditRecord ok{user->id, "auth.login", user_resource(user->id), std::nullopt};
    co_await record_audit(state, std::move(ok));
    http::Reply<AuthResp> reply;
    reply.headers.set(http::field::set_cookie, cookie);
    reply.body.user = std::move(*user);
    co_return reply;
}

}  // namespace

http::Route login(const std::shared_ptr<ApiState>& state) {
    return http::handle(state, [](http::State<ApiState> st, http::Request& req,
                                  http::Json<LoginReq> body) -> Task<ApiResult<http::Reply<AuthResp>>> {
        return do_login(st.ptr, req, std::move(body.value));
    });
}

http::Route logout(const std::shared_ptr<ApiState>& state) {
    http::Handler h = [state](http::Request& req) -> Task<http::Response> {
        const CurrentUser* caller = current_user(req);
        if (caller) {
            const std::int64_t user_id = caller->user.id;
            if (!caller->session_token_hash.empty()) {
                auto db = state->platform_db;
                auto drop = [db, hash = caller->session_token_hash]() -> bool {
                    try {
                        (void)db->delete_session(hash);  // a store error leaves the answer unchanged
                        return true;
                    } catch (const std::exception&) {
                        return false;
                    }
                };
                const bool joined = co_await platform::async::blocking(std::move(drop));
                if (!joined) co_return http::error_response(ApiError::internal(Error("join: task panicked")));
            }
            AuditRecord entry{user_id, "auth.logout", user_resource(user_id), std::nullopt};
            co_await record_audit(state, std::move(entry));
        }
        http::Response res(http::status::no_content);
        res.set(http::field::set_cookie, creds::clear_session_cookie(request_is_https(req.headers())));
        co_return res;
    };
    return http::Route{std::move(h), nullptr};
}

}  // namespace korvane::api::handlers::auth
