#include "services/api/auth_hooks.hpp"

namespace korvane::api {

platform::http::Layer pass_through() {
    return [](platform::http::Request& r, platform::http::Next next) { return next(r); };
}

AuthLayers auth_layers(const std::shared_ptr<ApiState>&) {
    return AuthLayers{pass_through(), pass_through(), pass_through(), pass_through()};
}

}  // namespace korvane::api
