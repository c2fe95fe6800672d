// What every account endpoint shares: text normalisation, the guard that keeps managers away from
// accounts they could take over, password hashing under the shared permit cap, the audit writer of
// user changes, the first workspace of a new account, and the 204 route adaptor.
// Depends on the API state, the identity and metadata stores and the auth handlers' caller and checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/async/runtime.hpp"
#include "platform/http/errors.hpp"
#include "platform/http/json_record.hpp"
#include "platform/http/params.hpp"
#include "platform/http/router.hpp"
#include "platform/records/record.hpp"
#include "services/api/api_error.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api {
struct ApiState;
}

// Every non-trivial argument of an awaited call in these handlers is a named local (job_N, text_N):
// g++ 12 may destroy a temporary of a co_await expression twice.

namespace korvane::api::handlers::accounts {

using auth::CurrentUser;
using platform::async::Task;

// Absent stays absent; otherwise trimmed of Unicode white space.
std::optional<std::string> trimmed(const std::optional<std::string>& text);
// Absent when empty.
std::optional<std::string> non_empty(std::optional<std::string> text);
// Trimmed, ASCII lower-cased; "ru" or "en", else nothing.
std::optional<std::string> normalize_locale(std::string_view locale);

// The caller attached to the request, or 401.
ApiResult<CurrentUser> caller_of(const platform::http::Request& req);

// Non-administrator managers may not act on administrators. With `takeover`, they may also not act
// on an account that holds an action capability they lack themselves: setting its password, changing
// its address or adding to its roles would hand them that capability. A missing target passes.
Task<std::optional<ApiError>> ensure_can_manage_user(std::shared_ptr<ApiState> state, CurrentUser caller,
                                                     std::int64_t target_id, bool takeover);

// Argon2id of the password on the blocking pool, at most as many at once as the shared permits
// allow (each costs 19 MiB). With `wait` false a busy pool answers 429 instead of queueing.
Task<ApiResult<std::string>> hash_password_capped(std::shared_ptr<ApiState> state, std::string password, bool wait);

// One audit entry "user:{id}"; failures are dropped.
Task<void> record_user_audit(std::shared_ptr<ApiState> state, std::int64_t actor, std::string action,
                             std::int64_t target, std::optional<nlohmann::json> detail);
// Any audit entry; failures are dropped.
Task<void> record_entry_audit(std::shared_ptr<ApiState> state, std::optional<std::int64_t> actor, std::string action,
                              std::string resource, std::optional<nlohmann::json> detail);

// 409 "email already in use" for a unique violation, else 500 with the store's text.
ApiError map_user_write_error(ApiError e);
bool is_unique_violation(const ApiError& e);

// Gives a newly activated account its first workspace ("Default" when it owns none) and that
// workspace's outputs directory. Never fails: problems are logged as warnings with `source`.
Task<void> provision_user_workspace(std::shared_ptr<ApiState> state, std::int64_t user_id, std::string source);

struct NoBody {};

// A route that answers 204: the path record and the JSON body (unless NoBody) are decoded first, as
// the typed routes do, then `fn(state, caller, path, body)` returns success or an ApiError.
template <class PathT, class BodyT, class F>
platform::http::Route no_content_route(std::shared_ptr<ApiState> state, F fn) {
    namespace http = platform::http;
    http::Handler h = [state, fn](http::Request& req) -> Task<http::Response> {
        auto p = http::path_record<PathT>(req);
        if (!p) co_return std::move(p.error());
        std::optional<BodyT> body;
        if constexpr (std::is_same_v<BodyT, NoBody>) {
            body.emplace();
        } else {
            auto b = co_await http::json_record<BodyT>(req);
            if (!b) co_return std::move(b.error());
            body.emplace(std::move(*b));
        }
        auto c = caller_of(req);
        if (!c) co_return http::error_response(c.error());
        ApiResult<void> r = co_await fn(state, std::move(*c), std::move(*p), std::move(*body));
        if (!r) co_return http::error_response(r.error());
        co_return http::Response(http::status::no_content);
    };
    auto doc = std::make_shared<http::RouteDoc>();
    doc->path = &platform::records::record_type_of<PathT>();
    if constexpr (!std::is_same_v<BodyT, NoBody>) doc->body = &platform::records::shape_of<BodyT>();
    doc->any_success_status = true;
    return http::Route{std::move(h), std::move(doc)};
}

}  // namespace korvane::api::handlers::accounts
