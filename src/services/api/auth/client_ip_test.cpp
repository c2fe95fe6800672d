#include "services/api/auth/client_ip.hpp"

#include <gtest/gtest.h>

namespace korvane::api::auth {
namespace {

using boost::asio::ip::make_address;

TEST(ClientIp, ForwardedAddressIsBelievedOnlyFromTheUiProxy) {
    struct Case {
        std::string peer;
        std::optional<std::string> header;
        bool proxy;
        std::string expected;
    } cases[] = {
        {"127.0.0.1", "203.0.113.9", false, "127.0.0.1"},  // a loopback peer alone proves nothing
        {"::1", "203.0.113.9", false, "::1"},
        {"198.51.100.4", "203.0.113.9", false, "198.51.100.4"},
        {"127.0.0.1", "203.0.113.9", true, "203.0.113.9"},
        {"127.0.0.1", " 2001:db8::5 ", true, "2001:db8::5"},
        {"127.0.0.1", "not-an-ip", true, "127.0.0.1"},
        {"127.0.0.1", std::nullopt, true, "127.0.0.1"},
        {"::ffff:192.0.2.7", std::nullopt, false, "192.0.2.7"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        EXPECT_EQ(client_ip(make_address(c.peer), h, c.proxy), c.expected) << c.peer << " " << c.header.value_or("-");
    }
}

TEST(ClientIp, ReadsTheRequest) {
    namespace http = platform::http;
    boost::beast::http::request_header<> h;
    h.method(http::verb::post);
    h.target("/api/v1/auth/login");
    h.set(client_ip_header, "203.0.113.9");
    http::Request req(h, http::tcp::endpoint(make_address("127.0.0.1"), 5000));
    EXPECT_EQ(client_ip(req), "127.0.0.1");
    req.set_extension(TrustedUiProxy{});
    EXPECT_EQ(client_ip(req), "203.0.113.9");
}

}  // namespace
}  // namespace korvane::api::auth
