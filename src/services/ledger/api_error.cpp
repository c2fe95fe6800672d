#include "services/ledger/api_error.hpp"

#include "platform/http/typed.hpp"
#include "services/ledger/state.hpp"

namespace korvane::ledger {

namespace http = platform::http;

LedgerApiError LedgerApiError::from(const Error& e) {
    if (e.is(ErrorKind::NotFound)) return not_found(e.message());
    if (e.code() == kBufferFull) return {Kind::buffer_full, e.message()};
    if (e.is(ErrorKind::Unsupported)) return not_implemented(e.message());
    return internal(e);
}

http::Response ledger_error_response(const LedgerApiError& e) {
    LedgerErrorBody body;
    http::status status = http::status::internal_server_error;
    switch (e.kind) {
        case LedgerApiError::Kind::bad_request:
            status = http::status::bad_request;
            body = {e.message, "bad_request", std::nullopt};
            break;
        case LedgerApiError::Kind::not_found:
            status = http::status::not_found;
            body = {e.message, "not_found", std::nullopt};
            break;
        case LedgerApiError::Kind::overloaded:
            status = http::status::service_unavailable;
            body = {std::string(kOverloadedText), "overloaded", std::nullopt};
            break;
        case LedgerApiError::Kind::internal:
            body = {"internal", "internal", platform::json::Value{{"cause", e.message}}};
            break;
        case LedgerApiError::Kind::buffer_full:
            status = http::status::service_unavailable;
            body = {e.message, std::string(kBufferFull), std::nullopt};
            break;
        case LedgerApiError::Kind::not_implemented:
            status = http::status::not_implemented;
            body = {e.message, "not_implemented", std::nullopt};
            break;
    }
    return http::Response::json(platform::records::write_json_record(body), status);
}

}  // namespace korvane::ledger
