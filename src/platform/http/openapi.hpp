#pragma once

#include "platform/base/error.hpp"
#include "platform/http/router.hpp"
#include "platform/json/json.hpp"

#include <string>

namespace korvane::platform::http {

struct ApiInfo {
    std::string title;
    std::string version;
};

// The OpenAPI 3.1 document of the router's typed routes (see handle()): each path with its
// parameters, request body and answers, and the schemas of every record they reach. Routes
// without a description (plain handlers) are left out. Fails when two types share a name.
Result<json::Value> openapi_document(const Router& router, const ApiInfo& info);

}  // namespace korvane::platform::http
