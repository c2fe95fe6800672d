// Which address a request is counted and audited under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "platform/http/message.hpp"

namespace korvane::api::auth {

inline constexpr std::string_view client_ip_header = "x-korvane-client-ip";

// Set on a request as an extension by the layer that has verified the peer is the UI server's
// proxy. Nothing else may set it: a loopback peer alone proves nothing, since any local process can
// connect and claim any address.
struct TrustedUiProxy {};

// The peer's address as text (an IPv4 address mapped into IPv6 written as IPv4), or the forwarded
// header's address when the peer is the trusted UI proxy and the header holds a valid IP address.
std::string client_ip(const boost::asio::ip::address& peer, std::optional<std::string_view> forwarded,
                      bool from_ui_proxy);
std::string client_ip(const platform::http::Request& req);

}  // namespace korvane::api::auth
