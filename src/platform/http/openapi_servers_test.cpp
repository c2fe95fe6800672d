#include "platform/http/openapi_servers.hpp"

#include <gtest/gtest.h>

namespace korvane::platform::http {
namespace {

using nlohmann::json;

json servers_for(int port) {
    return json::array({
        {{"url", "/api/svc/" + std::to_string(port)}, {"description", "Through the UI proxy (default)"}},
        {{"url", "http://127.0.0.1:" + std::to_string(port)}, {"description", "Direct to the service port"}},
    });
}

const json kDoc = {{"openapi", "3.1.0"},
                   {"info", {{"title", "svc"}}},
                   {"servers", json::array({{{"url", "https://old.example"}, {"variables", {{"x", 1}}}}})}};

TEST(OpenapiAddServiceServers, ReplacesServersWithProxyAndDirectAddress) {
    struct Case {
        std::string_view bind;
        int port;
    };
    for (const Case& c : {Case{"0.0.0.0:7877", 7877}, Case{"[::1]:8080", 8080}, Case{"127.0.0.1:08080", 8080},
                          Case{"h:+9000", 9000}, Case{"h:0", 0}, Case{"h:65535", 65535}, Case{"7000", 7000},
                          Case{"h:0000000000000000000080", 80}}) {
        SCOPED_TRACE(c.bind);
        json out = openapi_add_service_servers(kDoc, c.bind);
        EXPECT_EQ(out["servers"], servers_for(c.port));
        json rest = out;
        rest.erase("servers");
        json before = kDoc;
        before.erase("servers");
        EXPECT_EQ(rest, before);
    }
    json empty = openapi_add_service_servers(json::object(), "0.0.0.0:7877");
    EXPECT_EQ(empty, json({{"servers", servers_for(7877)}}));
}

TEST(OpenapiAddServiceServers, LeavesTheDocumentWithoutAValidPort) {
    for (std::string_view bind : {"localhost", "0.0.0.0:", "0.0.0.0:65536", "0.0.0.0:-1", "0.0.0.0: 80", "h:80 ",
                                  "h:8o", "h:+", "h:++80", "h:99999999999999999999", "[::1]", ""}) {
        SCOPED_TRACE(bind);
        EXPECT_EQ(openapi_add_service_servers(kDoc, bind), kDoc);
    }
    EXPECT_EQ(openapi_add_service_servers(json::array({1}), "h:80"), json::array({1}));
}

}  // namespace
}  // namespace korvane::platform::http
