#pragma once

#include "platform/http/router.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::http {

// The id of the request being served, set by request_log() as a request extension.
struct RequestId {
    std::string value;
};

// The id a client sent, when it is 8 to 64 ASCII letters, digits, '-' or '_'.
std::optional<std::string> accept_request_id(std::string_view header_value);
// 32 lower-case hex digits of randomness.
std::string random_request_id();

struct RequestLogOptions {
    std::string header = "x-request-id";
    // Makes the id of a request that brought none (or a malformed one).
    std::function<std::string()> generate = random_request_id;
    // Log target of the one line per request.
    std::string target = "korvane::platform::http";
};

// Gives every request an id (the client's when well-formed, else a new one), hands it to handlers
// as RequestId, echoes it in the response header and logs one line per request: method, path
// (never the query string), status, milliseconds and the id.
Layer request_log(RequestLogOptions options = {});

// Runs the rest of the stack with `id` as the current request id on every resumption of its task,
// so log records written while the request is served carry it.
asio::awaitable<Response> next_with_request_id(std::string id, Request& req, Next next);

// Answers 413 before the handler runs when the declared Content-Length exceeds the route's body
// limit; bodies without a length are held to the limit while they are read.
Layer refuse_declared_oversize();

// Loopback addresses, IPv4 ones mapped into IPv6 included.
bool is_loopback_peer(const asio::ip::address& a);

// For services that have no token configured: peers not on the loopback interface are answered 403
// with the system's error body saying why.
Layer loopback_only();
// Logs, when such a service starts, that it answers only clients on this machine and why.
void log_loopback_only(std::string_view service, std::string_view address);

}  // namespace korvane::platform::http
