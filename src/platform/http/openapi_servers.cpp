#include "platform/http/openapi_servers.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace korvane::platform::http {

namespace {

// An optional '+', then decimal digits only; leading zeros are fine, values above 65535 are not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

nlohmann::json openapi_add_service_servers(nlohmann::json doc, std::string_view bind) {
    std::size_t colon = bind.rfind(':');
    auto port = parse_port(colon == std::string_view::npos ? bind : bind.substr(colon + 1));
    if (!port || !doc.is_object()) return doc;
    doc["servers"] = nlohmann::json::array({
        {{"url", fmt::format("/api/svc/{}", *port)}, {"description", "Through the UI proxy (default)"}},
        {{"url", fmt::format("http://127.0.0.1:{}", *port)}, {"description", "Direct to the service port"}},
    });
    return doc;
}

}  // namespace korvane::platform::http
