// Start-up of the services named in `[api] auto_start`, one after another. The service supervisor
// is not part of this build yet, so each named service is reported as not startable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/async/async.hpp"

namespace korvane::api {

struct ApiState;

// The task body: tries each kind in list order; failures are logged per kind.
platform::async::Task<void> auto_start_services(std::vector<std::string> kinds, std::shared_ptr<ApiState> state);

// Starts the task detached (only when `kinds` is not empty).
void start_auto_start(std::vector<std::string> kinds, const std::shared_ptr<ApiState>& state);

}  // namespace korvane::api
