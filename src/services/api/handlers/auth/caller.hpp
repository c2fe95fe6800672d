// Caller resolution: who is making a request, worked out once before any handler runs and attached
// to the request as CurrentUser. Handlers and checks read it from there and never look at cookies
// or tokens themselves. Depends on the API state, the identity store and the credential forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/layers.hpp"
#include "platform/http/message.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::auth {

// The resolved caller of a request.
struct CurrentUser {
    identity::User user;
    // The hash of the session token for a session caller; empty for every other kind.
    std::string session_token_hash;
    // Present for personal access and delegation tokens: the only capabilities the token may use.
    std::optional<std::vector<std::string>> token_scopes;
};

// The caller's user id, set on the request beside CurrentUser so the request log, which runs
// outside, can say who made the request after the handler has answered.
struct RequestActor {
    std::int64_t user_id = 0;
};

// The caller attached by resolve_caller, if any.
const CurrentUser* current_user(const platform::http::Request& req);

// The raw credential a request presents: the non-empty `korvane_session` cookie, else the bearer of
// the Authorization header ("Bearer " or "bearer "). A session cookie wins, whatever either holds.
std::optional<std::string> request_token(const platform::http::bhttp::fields& headers);
// The value of a non-empty `korvane_session` cookie in the first Cookie header.
std::optional<std::string> session_cookie_value(const platform::http::bhttp::fields& headers);

// The lower-case host named by an Origin, Referer, Host or x-forwarded-host value, without port.
std::optional<std::string> host_of(std::string_view value);

// Whether an unsafe request authenticated by the session cookie comes from the page's own host.
// Safe methods, requests with an Authorization header and requests without the cookie pass.
bool origin_matches_host(platform::http::verb method, const platform::http::bhttp::fields& headers);

// Whether an unsafe request says it comes from another site (an Origin or Referer naming another
// host, or Sec-Fetch-Site "cross-site"), whatever credentials it carries.
bool cross_site_unsafe(platform::http::verb method, const platform::http::bhttp::fields& headers);

// Attaches CurrentUser and RequestActor when the request's credential resolves; never refuses.
// With authentication off every request is the built-in user and no credential is read. A
// malformed, unknown, revoked or expired credential, and a store failure, leave the request
// anonymous. Personal access tokens are served from a cache that any write to the token or user
// tables invalidates, so a revocation holds from the next request on.
platform::http::Layer resolve_caller(std::shared_ptr<ApiState> state);

}  // namespace korvane::api::handlers::auth
