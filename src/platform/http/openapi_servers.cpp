#include "platform/http/openapi_servers.hpp"

namespace korvane::platform::http {

// An optional '+', then decimal digits only; leading zeros are fine, values above 65535 are not.
std::optional<std::uint16_t> service_port_of(std::string_view bind) {
    std::size_t colon = bind.rfind(':');
    std::string_view text = colon == std::string_view::npos ? bind : bind.substr(colon + 1);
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

}  // namespace korvane::platform::http
