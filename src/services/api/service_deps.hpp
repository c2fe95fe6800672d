// Which managed services one service talks to, read from its stored configuration text alone:
// every http(s) URL with an explicit port is matched by port against the others' binds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

// What the derivation needs of a stored service.
struct ServiceRef {
    std::int64_t id = 0;
    std::string bind;
    std::optional<std::string> config_toml;
};

// "+"? digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The port after the last ':' of a bind (the whole text without one).
std::optional<std::uint16_t> service_bind_port(std::string_view bind);
// Adds the URL a configuration value holds: the value itself, or what follows its first '=' (NAME=URL).
void collect_http_url(std::string_view text, std::vector<std::string>& urls);

// Ids of the services `service` depends on, distinct, ascending, never its own. `all` comes newest
// first: on a shared port the oldest service wins.
std::vector<std::int64_t> service_dependencies(const ServiceRef& service, const std::vector<ServiceRef>& all);

}  // namespace korvane::api
