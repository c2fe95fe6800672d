// One event-log record per API request ("api.request": method, path, status, latency, caller) and
// the request id that ties a request's records together, echoed in `x-korvane-request-id`.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/router.hpp"

namespace korvane::api {

inline constexpr std::string_view request_id_header = "x-korvane-request-id";

// Everything after the first "/downloads/" becomes "[redacted]", so download tokens never reach a log.
std::string redact_download_path(std::string_view path);

// The layer; the server adds it only while the event log keeps records for delivery.
platform::http::Layer request_log_layer();

}  // namespace korvane::api
