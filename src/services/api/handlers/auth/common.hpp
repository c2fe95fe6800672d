// What the authentication handlers share: the small response records, audit writing, the client
// address and scheme of a request, opening a session, and running store work on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/runtime.hpp"
#include "platform/http/message.hpp"
#include "platform/records/record.hpp"
#include "services/api/api_error.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::auth {

// Body of me, login and the temporary-password change.
struct AuthResp {
    identity::User user;
};
KORVANE_RECORD(AuthResp, "AuthResp", skip_unknown, field("user", &AuthResp::user))

// Body of registration; `bootstrap` is true when it created the first (administrator) account.
struct RegisterResp {
    identity::User user;
    bool bootstrap = false;
};
KORVANE_RECORD(RegisterResp, "RegisterResp", skip_unknown, field("user", &RegisterResp::user),
               field("bootstrap", &RegisterResp::bootstrap))

struct GenericMessageResp {
    std::string message;
};
KORVANE_RECORD(GenericMessageResp, "GenericMessageResp", skip_unknown,
               field("message", &GenericMessageResp::message))

// Sessions last 30 days; the cookie's Max-Age matches.
inline constexpr std::int64_t session_lifetime_secs = 2'592'000;

// One audit entry.
struct AuditRecord {
    std::optional<std::int64_t> actor_user_id;
    std::string action;
    std::optional<std::string> resource;
    std::optional<nlohmann::json> detail;
};

// "user:" followed by the id.
std::string user_resource(std::int64_t user_id);

// Appends the entry on the blocking pool and waits for it; a failure is logged and otherwise
// ignored, so it never changes an answer.
platform::async::Task<void> record_audit(std::shared_ptr<ApiState> state, AuditRecord entry);

// The address a request is counted and recorded under (see services/api/auth/client_ip.hpp).
std::string client_ip(const platform::http::Request& req);

// True when the first x-forwarded-proto header is visible ASCII equal to "https" in any case.
bool request_is_https(const platform::http::bhttp::fields& headers);

// The first user-agent header when it is visible ASCII and tabs, cut to 512 characters.
std::optional<std::string> request_user_agent(const platform::http::bhttp::fields& headers);

struct StartedSession {
    std::string token;
    std::string cookie;  // the set-cookie value
};

// Opens a 30-day session for the user (recording user agent and client address) and builds its
// cookie, Secure when `secure`.
platform::async::Task<ApiResult<StartedSession>> start_session(std::shared_ptr<ApiState> state,
                                                               const platform::http::Request& req,
                                                               std::int64_t user_id, bool secure);

// Runs `fn` (returning Result<T>) on the blocking pool. A store error becomes Internal with its
// chain; a task that did not complete becomes Internal "join: " and the cause.
template <class F>
auto store_call(F fn) -> platform::async::Task<ApiResult<typename std::invoke_result_t<F&>::value_type>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto guarded = [fn = std::move(fn)]() mutable -> ApiResult<T> {
        try {
            auto r = fn();
            if (!r) return std::unexpected(ApiError::internal(std::move(r.error())));
            if constexpr (std::is_void_v<T>) return {};
            else return std::move(*r);
        } catch (const std::exception& e) {
            return std::unexpected(ApiError::internal(Error(std::string("join: task panicked: ") + e.what())));
        }
    };
    co_return co_await platform::async::blocking(std::move(guarded));
}

}  // namespace korvane::api::handlers::auth
