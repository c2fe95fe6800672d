#include "services/svc_auth/svc_auth.hpp"

#include <memory>

#include "platform/crypto/crypto.hpp"

namespace korvane::svc_auth {

namespace http = platform::http;

bool service_token_accepted(std::string_view expected, std::optional<std::string_view> authorization) {
    if (!authorization || authorization->empty()) return false;
    for (unsigned char c : *authorization) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    }
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization->starts_with(scheme)) return false;
    return platform::crypto::constant_time_equal(authorization->substr(scheme.size()), expected);
}

http::Layer require_service_token(std::optional<std::string> token) {
    auto expected = token ? std::make_shared<const std::string>(std::move(*token)) : nullptr;
    return [expected](http::Request& req, http::Next next) -> http::asio::awaitable<http::Response> {
        if (expected && !service_token_accepted(*expected, req.header(http::field::authorization))) {
            co_return http::Response::text(http::status::unauthorized, std::string(refusal_text));
        }
        co_return co_await next(req);
    };
}

}  // namespace korvane::svc_auth
