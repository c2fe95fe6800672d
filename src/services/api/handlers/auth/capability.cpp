#include "services/api/handlers/auth/capability.hpp"

#include <algorithm>
#include <unordered_set>

#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/capabilities.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

using platform::async::Task;

const std::vector<std::string>& action_capability_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto& c : identity::ACTION_CAPABILITIES) k.emplace_back(c.key);
        std::sort(k.begin(), k.end());
        return k;
    }();
    return keys;
}

Task<std::optional<ApiError>> require_capability(std::shared_ptr<ApiState> state, CurrentUser caller,
                                                 std::string key) {
    if (caller.token_scopes &&
        std::find(caller.token_scopes->begin(), caller.token_scopes->end(), key) == caller.token_scopes->end()) {
        co_return ApiError::forbidden("token is not scoped for capability: " + key);
    }
    if (caller.user.is_admin) co_return std::nullopt;
    auto db = state->platform_db;
    auto check = [db, user = caller.user, key]() { return db->user_has_capability(user, key); };
    std::optional<ApiError> refused;
    {
        auto held = co_await store_call(std::move(check));
        if (!held) refused = std::move(held.error());
        else if (!*held) refused = ApiError::forbidden("missing capability: " + key);
    }
    co_return refused;
}

Task<std::optional<ApiError>> ensure_grantable_capabilities(std::shared_ptr<ApiState> state, CurrentUser caller,
                                                            std::vector<std::string> requested) {
    if (caller.user.is_admin) co_return std::nullopt;
    auto db = state->platform_db;
    auto load = [db, user = caller.user]() { return db->user_capabilities(user); };
    std::vector<std::string> held_keys;
    {
        auto r = co_await store_call(std::move(load));
        if (!r) co_return std::move(r.error());
        held_keys = std::move(*r);
    }
    const std::unordered_set<std::string> held(held_keys.begin(), held_keys.end());
    const auto& catalogue = action_capability_keys();
    const std::unordered_set<std::string> actions(catalogue.begin(), catalogue.end());
    for (const auto& k : requested) {
        if (actions.contains(k) && !held.contains(k)) {
            co_return ApiError::forbidden("cannot grant a capability you do not hold: " + k);
        }
    }
    co_return std::nullopt;
}

}  // namespace korvane::api::handlers::auth
