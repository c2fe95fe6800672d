#include "services/keyvault/service/errors.hpp"

#include "platform/json/json.hpp"
#include "services/keyvault/service/api.hpp"

namespace korvane::keyvault {

namespace http = platform::http;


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
    ErrorBody body{e.kind == K::internal ? std::string("internal") : e.message, code, std::nullopt};
    if (e.kind == K::internal) body.details = Json{{"cause", e.message}};
    return http::Response::json(platform::records::write_json_record(body), s);
}

}  // namespace korvane::keyvault
