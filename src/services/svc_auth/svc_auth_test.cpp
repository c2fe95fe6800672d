#include "services/svc_auth/svc_auth.hpp"

#include <gtest/gtest.h>

#include "platform/http/test_support.hpp"

namespace korvane::svc_auth {
namespace {

namespace http = platform::http;
using namespace http::testing;

http::Router guarded(std::optional<std::string> token) {
    http::Router r;
    r.get("/data", [](http::Request&) -> http::asio::awaitable<http::Response> {
        co_return http::Response::text(http::status::ok, "reached");
    });
    r.layer(require_service_token(std::move(token)));
    return r;
}

TEST(ServiceTokenGuard, WithoutATokenEveryRequestPasses) {
    TestServer s(guarded(std::nullopt));
    auto r = fetch(s.port, http::verb::get, "/data");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "reached");
}

TEST(ServiceTokenGuard, OnlyTheExactBearerFormPasses) {
    TestServer s(guarded("s3cret"));
    struct Case {
        std::optional<std::string> auth;
        unsigned status;
    } cases[] = {
        {"Bearer s3cret", 200},
        {std::nullopt, 401},
        {"", 401},
        {"bearer s3cret", 401},
        {"Bearer  s3cret", 401},
        {"Basic s3cret", 401},
        {"Bearer s3cret1", 401},
        {"Bearer s3cre", 401},
        {"Bearer\ts3cret", 401},
        {"Bearer s3\x80" "cret", 401},
    };
    for (const auto& k : cases) {
        http::bhttp::fields f;
        if (k.auth) f.insert(http::field::authorization, *k.auth);
        auto r = fetch(s.port, http::verb::get, "/data", {}, f);
        EXPECT_EQ(r.status, k.status) << k.auth.value_or("<none>");
        if (k.status == 401) {
            EXPECT_EQ(r.body, "missing or invalid service token");
            EXPECT_EQ(r.header(http::field::content_type), "text/plain; charset=utf-8");
        }
    }
    // The first Authorization header decides.
    RawClient c(s.port);
    c.send_raw("GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
               "Authorization: Bearer s3cret\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 401u);
    // Unknown paths are guarded too: nothing about the service leaks without the token.
    EXPECT_EQ(c.request(http::verb::get, "/api-docs/openapi.json").status, 401u);
}

TEST(ServiceTokenGuard, AcceptanceRule) {
    EXPECT_TRUE(service_token_accepted("t", "Bearer t"));
    EXPECT_TRUE(service_token_accepted("a\tb", "Bearer a\tb"));
    // Forms the HTTP parser trims or refuses before any guard sees them.
    EXPECT_FALSE(service_token_accepted("t", "Bearer t "));
    EXPECT_FALSE(service_token_accepted("t\x7f", "Bearer t\x7f"));
    EXPECT_FALSE(service_token_accepted("t\x80", "Bearer t\x80"));
    EXPECT_FALSE(service_token_accepted("t", std::nullopt));
    EXPECT_FALSE(service_token_accepted("", "Bearer"));
    EXPECT_TRUE(service_token_accepted("", "Bearer ")) << "a configured empty token is never handed out but compares as text";
}

}  // namespace
}  // namespace korvane::svc_auth
