// The API server's run: build the state, assemble the application (API under /api/v1, the API
// document and its two pages, outer layers), bind, announce "service.ready", start the background
// tasks, serve until SIGINT/SIGTERM and drain for at most 15 seconds.
#pragma once

#include <memory>

#include "platform/async/async.hpp"
#include "platform/base/error.hpp"
#include "platform/http/router.hpp"
#include "services/api/args.hpp"

namespace korvane::api {

struct ApiState;

inline constexpr std::string_view api_prefix = "/api/v1";

// The whole application around api_router(), outer layers included. `bound` is the address the
// listener will take; in the no-auth form it decides which Host headers are answered.
Result<platform::http::Router> api_application(const std::shared_ptr<ApiState>& state,
                                               const platform::http::tcp::endpoint& bound);

// The no-auth form's listener checks: loopback peers only, a Host naming a loopback host or the
// bound address, and no unsafe method sent from another site.
platform::http::Layer no_auth_listener_checks(platform::http::tcp::endpoint bound);

// The `api` command.
platform::async::Task<Status> run_api_server(ApiArgs args);
// The `serve` command: the API server; says once that the UI server is not part of this build.
platform::async::Task<Status> run_serve(ApiArgs args);

}  // namespace korvane::api
