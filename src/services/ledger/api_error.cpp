#include "services/ledger/api_error.hpp"

#include <fmt/format.h>

#include "services/ledger/state.hpp"

namespace korvane::ledger {

namespace http = platform::http;

namespace {

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

LedgerApiError LedgerApiError::from(const Error& e) {
    if (e.is(ErrorKind::NotFound)) return not_found(e.message());
    if (e.code() == kBufferFull) return buffer_full(e.message());
    if (e.is(ErrorKind::Unsupported)) return not_implemented(e.message());
    return internal(e);
}

std::string LedgerApiError::debug_text() const {
    switch (kind_) {
        case Kind::BadRequest: return "BadRequest(" + debug_quoted(message_) + ")";
        case Kind::NotFound: return "NotFound(" + debug_quoted(message_) + ")";
        case Kind::Overloaded: return "Overloaded";
        case Kind::BufferFull: return "BufferFull(" + debug_quoted(message_) + ")";
        case Kind::NotImplemented: return "NotImplemented(" + debug_quoted(message_) + ")";
        case Kind::Internal: return "Internal(" + debug_quoted(cause_ ? cause_->chain_text() : std::string()) + ")";
    }
    return "Internal";
}

LedgerErrorResponse error_body(const LedgerApiError& e) {
    switch (e.kind()) {
        case LedgerApiError::Kind::BadRequest: return {e.message(), "bad_request", std::nullopt};
        case LedgerApiError::Kind::NotFound: return {e.message(), "not_found", std::nullopt};
        case LedgerApiError::Kind::Overloaded: return {std::string(kOverloadedMessage), "overloaded", std::nullopt};
        case LedgerApiError::Kind::BufferFull: return {e.message(), std::string(kBufferFull), std::nullopt};
        case LedgerApiError::Kind::NotImplemented: return {e.message(), "not_implemented", std::nullopt};
        case LedgerApiError::Kind::Internal: break;
    }
    platform::json::Value details = platform::json::Value::object();
    details["cause"] = e.cause() ? e.cause()->message() : std::string();
    return {"internal", "internal", std::move(details)};
}

http::status error_status(const LedgerApiError& e) {
    switch (e.kind()) {
        case LedgerApiError::Kind::BadRequest: return http::status::bad_request;
        case LedgerApiError::Kind::NotFound: return http::status::not_found;
        case LedgerApiError::Kind::Overloaded: return http::status::service_unavailable;
        case LedgerApiError::Kind::BufferFull: return http::status::service_unavailable;
        case LedgerApiError::Kind::NotImplemented: return http::status::not_implemented;
        case LedgerApiError::Kind::Internal: break;
    }
    return http::status::internal_server_error;
}

http::ErrorReply http_error(const LedgerApiError& e) {
    LedgerErrorResponse body = error_body(e);
    return {error_status(e), body.code, body.error, body.details};
}

http::Response error_response(const LedgerApiError& e) {
    return http::Response::json(platform::records::write_json_record(error_body(e)), error_status(e));
}

}  // namespace korvane::ledger
