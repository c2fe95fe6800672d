#include "services/keyvault/service/errors.hpp"

#include "platform/json/json.hpp"

namespace korvane::keyvault {

namespace http = platform::http;

namespace {
std::string jtext(const std::string& s) {
    return platform::json::Value(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

platform::http::Response into_response(const KeyVaultError& e) {
    using K = KeyVaultError::Kind;
    http::status s = http::status::internal_server_error;
    std::string code = "internal";
    switch (e.kind) {
        case K::bad_request: s = http::status::bad_request, code = "bad_request"; break;
        case K::not_found: s = http::status::not_found, code = "not_found"; break;
        case K::masked: s = http::status::not_found, code = "masked"; break;
        case K::overloaded: s = http::status::too_many_requests, code = "overloaded"; break;
        case K::unavailable: s = http::status::service_unavailable, code = "unavailable"; break;
        case K::internal: break;
    }
    // Members in the record's order: error, code, details.
    std::string body = "{\"error\":";
    body += jtext(e.kind == K::internal ? std::string("internal") : e.message);
    body += ",\"code\":" + jtext(code);
    if (e.kind == K::internal) {
        body += ",\"details\":{\"cause\":" + jtext(e.message) + "}";
    }
    body += "}";
    return http::Response::json(std::move(body), s);
}

}  // namespace korvane::keyvault
