// Capability checks: may the caller use a capability now, and may it hand out a set of keys.
// Token scopes narrow what a token caller may use; nobody grants an action key they do not hold.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/runtime.hpp"
#include "services/api/api_error.hpp"

namespace korvane::api {
struct ApiState;
}

namespace korvane::api::handlers::auth {

struct CurrentUser;

// The 33 action keys, ascending by bytes.
const std::vector<std::string>& action_capability_keys();

// Forbidden "token is not scoped for capability: K" when a token's scopes lack K (administrators
// too); administrators then pass without a store read; others need K among their capabilities.
// Both answer the refusal, or nothing when the caller may go on:
//   if (auto refused = co_await require_capability(state, *caller, "roles.manage")) co_return std::unexpected(*refused);
platform::async::Task<std::optional<ApiError>> require_capability(std::shared_ptr<ApiState> state, CurrentUser caller,
                                                                  std::string key);

// Forbidden "cannot grant a capability you do not hold: K" for the first action key in `requested`
// that a non-administrator caller does not hold; keys outside the action catalogue pass.
platform::async::Task<std::optional<ApiError>> ensure_grantable_capabilities(std::shared_ptr<ApiState> state,
                                                                             CurrentUser caller,
                                                                             std::vector<std::string> requested);

}  // namespace korvane::api::handlers::auth
