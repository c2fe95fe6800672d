// The server list of the services' API documents: through the UI proxy and direct on loopback.
// Depends on nlohmann-json and fmt only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane::platform::http {

// The port at the end of `bind` (the text after its last ':'), or none when it is not a valid port.
std::optional<std::uint16_t> service_port_of(std::string_view bind);

// Replaces the document's "servers" with the UI proxy path and the direct loopback address of the
// port at the end of `bind`. A bind without a valid port, or a document that is not an object, comes
// back unchanged. Works on either JSON object kind (sorted or in insertion order).
template <class Json>
Json openapi_add_service_servers(Json doc, std::string_view bind) {
    auto port = service_port_of(bind);
    if (!port || !doc.is_object()) return doc;
    Json proxy = Json::object(), direct = Json::object();
    proxy["url"] = fmt::format("/api/svc/{}", *port);
    proxy["description"] = "Through the UI proxy (default)";
    direct["url"] = fmt::format("http://127.0.0.1:{}", *port);
    direct["description"] = "Direct to the service port";
    doc["servers"] = Json::array({std::move(proxy), std::move(direct)});
    return doc;
}

}  // namespace korvane::platform::http
