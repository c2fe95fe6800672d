#include "platform/http/errors.hpp"

namespace korvane::platform::http {

namespace {

struct KindReply {
    status code;
    const char* error_code;
    bool server_side;
};

KindReply reply_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidInput:
        case ErrorKind::Planning: return {status::bad_request, "invalid_argument", false};
        case ErrorKind::NotFound: return {status::not_found, "not_found", false};
        case ErrorKind::AlreadyExists:
        case ErrorKind::Conflict: return {status::conflict, "conflict", false};
        case ErrorKind::PermissionDenied: return {status::forbidden, "forbidden", false};
        case ErrorKind::Unauthenticated: return {status::unauthorized, "unauthenticated", false};
        case ErrorKind::Unavailable:
        case ErrorKind::Timeout:
        case ErrorKind::Cancelled: return {status::service_unavailable, "unavailable", false};
        case ErrorKind::Unsupported: return {status::not_implemented, "not_implemented", false};
        case ErrorKind::ResourceExhausted: return {status::too_many_requests, "too_many_requests", false};
        case ErrorKind::Execution: return {status::unprocessable_entity, "unprocessable_entity", false};
        case ErrorKind::ObjectStore: return {status::bad_gateway, "bad_gateway", true};
        case ErrorKind::Internal:
        case ErrorKind::Io:
        case ErrorKind::Corruption: break;
    }
    return {status::internal_server_error, "internal", true};
}

}  // namespace

ErrorReply error_reply(const Error& e) {
    KindReply k = reply_for(e.kind());
    return ErrorReply{k.code, e.code().empty() ? std::string(k.error_code) : e.code(),
                      k.server_side ? e.message() : e.chain_text(), std::nullopt};
}

Response error_response(const ErrorReply& r) {
    ErrorResponse body{ErrorBody{r.error_code, r.message, r.details}};
    return Response::json(records::write_json_record(body), r.code);
}

}  // namespace korvane::platform::http
