// Where caller resolution and the three guards meet the route table. The defaults pass every request
// through; the authentication handlers supply the real layers in auth_hooks.cpp.
#pragma once

#include <memory>

#include "platform/http/router.hpp"

namespace korvane::api {

struct ApiState;

struct AuthLayers {
    // Around the whole API: attaches the caller (if any) to the request.
    platform::http::Layer resolve_caller;
    // Around the protected router, outermost first.
    platform::http::Layer same_origin_guard;
    platform::http::Layer require_authenticated;
    platform::http::Layer password_change_gate;
};

AuthLayers auth_layers(const std::shared_ptr<ApiState>& state);

// A layer that hands every request on unchanged.
platform::http::Layer pass_through();

}  // namespace korvane::api
