#pragma once

#include "platform/base/error.hpp"
#include "platform/http/message.hpp"
#include "platform/json/json.hpp"
#include "platform/records/record.hpp"

#include <concepts>
#include <optional>
#include <string>

namespace korvane::platform::http {

// The JSON body of every error answer: {"error": {"code", "message", "details"?}}.
struct ErrorBody {
    std::string code;
    std::string message;
    std::optional<json::Value> details;  // written, null included, only when set
};
struct ErrorResponse {
    ErrorBody error;
};
// `field` alone names the header enumeration in this namespace.
KORVANE_RECORD(ErrorBody, "ErrorBody", skip_unknown, records::declare::field("code", &ErrorBody::code),
               records::declare::field("message", &ErrorBody::message),
               records::declare::field("details", &ErrorBody::details, skip_if_absent))
KORVANE_RECORD(ErrorResponse, "ErrorResponse", skip_unknown, records::declare::field("error", &ErrorResponse::error))

// What an error becomes on the wire.
struct ErrorReply {
    status code = status::internal_server_error;
    std::string error_code = "internal";
    std::string message;
    std::optional<json::Value> details;
};

// A domain error type E takes part by a function `ErrorReply http_error(const E&)` found by
// argument-dependent lookup (beside E, in its namespace).
template <class E>
concept HttpError = requires(const E& e) {
    { http_error(e) } -> std::convertible_to<ErrorReply>;
};

// The one mapping of error kinds to status and code. Server-side kinds answer with the outermost
// message only, so causes (paths, peer texts) stay in the log; the others with the whole chain.
ErrorReply error_reply(const Error& e);

Response error_response(const ErrorReply& r);
inline Response error_response(const Error& e) { return error_response(error_reply(e)); }
template <HttpError E>
Response error_response(const E& e) {
    return error_response(ErrorReply(http_error(e)));
}

}  // namespace korvane::platform::http
