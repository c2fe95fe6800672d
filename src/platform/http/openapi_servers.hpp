// The server list of the services' API documents: through the UI proxy and direct on loopback.
// Depends on nlohmann-json and fmt only.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvane::platform::http {

// Replaces the document's "servers" with the UI proxy path and the direct loopback address of the
// port at the end of `bind` (the text after its last ':'). A bind without a valid port, or a
// document that is not an object, comes back unchanged.
nlohmann::json openapi_add_service_servers(nlohmann::json doc, std::string_view bind);

}  // namespace korvane::platform::http
