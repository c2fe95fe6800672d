#include "services/api/auth_hooks.hpp"

#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/guards.hpp"

namespace korvane::api {

platform::http::Layer pass_through() {
    return [](platform::http::Request& r, platform::http::Next next) { return next(r); };
}

AuthLayers auth_layers(const std::shared_ptr<ApiState>& state) {
    namespace auth = handlers::auth;
    return AuthLayers{auth::resolve_caller(state), auth::same_origin_guard(state), auth::require_authenticated(),
                      auth::password_change_gate()};
}

}  // namespace korvane::api
