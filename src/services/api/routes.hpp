// The API route table: every path of the API with its methods, guard class and body limit. A new
// endpoint is a handler function (one header per area) plus one line here; routes whose area is not
// built yet answer 501 through one shared stub.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/router.hpp"

namespace korvane::api {

struct ApiState;

// Handler functions of an area take the state and return a route:
//   platform::http::Route login(const std::shared_ptr<ApiState>& state);
using RouteFactory = platform::http::Route (*)(const std::shared_ptr<ApiState>&);

// The public routes merged with protected_router(); nested under "/api/v1" by the server.
platform::http::Router api_router(const std::shared_ptr<ApiState>& state);
// Every route that needs an authenticated caller, wrapped in the three guards (405 answers included).
platform::http::Router protected_router(const std::shared_ptr<ApiState>& state);

// The 501 answer of a path whose area is not built yet.
platform::http::Handler not_built(std::string_view area);

enum class Guard { public_, protected_ };

// One row of the table, for the API document and tests.
struct RouteRow {
    std::string_view methods;  // "GET", "GET,POST", "ANY"
    std::string_view path;     // ":param" and "*rest" segments
    Guard guard;
    std::optional<std::size_t> body_limit;  // none: the framework's default; SIZE_MAX: unlimited
};
const std::vector<RouteRow>& route_rows();

}  // namespace korvane::api
