#include "platform/http/errors.hpp"

namespace korvane::platform::http {

namespace {

struct KindReply {
    status code;
    const char* error_code;
    bool server_side;
};

// Generic over the error type so the table reads the kind wherever the error carries one.
template <class E>
KindReply reply_for(const E& e) {
    if constexpr (requires { e.kind(); }) {
        using K = decltype(e.kind());
        switch (e.kind()) {
            case K::InvalidInput: return {status::bad_request, "invalid_argument", false};
            case K::Planning: return {status::bad_request, "invalid_argument", false};
            case K::NotFound: return {status::not_found, "not_found", false};
            case K::AlreadyExists: return {status::conflict, "conflict", false};
            case K::Conflict: return {status::conflict, "conflict", false};
            case K::PermissionDenied: return {status::forbidden, "forbidden", false};
            case K::Unauthenticated: return {status::unauthorized, "unauthenticated", false};
            case K::Unavailable: return {status::service_unavailable, "unavailable", false};
            case K::Timeout: return {status::service_unavailable, "unavailable", false};
            case K::Cancelled: return {status::service_unavailable, "unavailable", false};
            case K::Unsupported: return {status::not_implemented, "not_implemented", false};
            case K::ResourceExhausted: return {status::too_many_requests, "too_many_requests", false};
            case K::Execution: return {status::unprocessable_entity, "unprocessable_entity", false};
            case K::ObjectStore: return {status::bad_gateway, "bad_gateway", true};
            default: break;  // internal, I/O, corruption
        }
    }
    return {status::internal_server_error, "internal", true};
}

template <class E>
std::string code_of(const E& e, const char* fallback) {
    if constexpr (requires { e.code(); }) {
        if (!e.code().empty()) return e.code();
    }
    return fallback;
}

}  // namespace

ErrorReply error_reply(const Error& e) {
    KindReply k = reply_for(e);
    return ErrorReply{k.code, code_of(e, k.error_code), k.server_side ? e.message() : e.chain_text(), std::nullopt};
}

Response error_response(const ErrorReply& r) {
    ErrorResponse body{ErrorBody{r.error_code, r.message, r.details}};
    return Response::json(records::write_json_record(body), r.code);
}

}  // namespace korvane::platform::http
