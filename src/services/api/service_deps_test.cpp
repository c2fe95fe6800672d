#include "services/api/service_deps.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

TEST(ServiceDeps, UrlsInTheConfigurationMatchOtherServicesByPort) {
    // Newest first: 3 and 1 share port 9000, so the older (1) wins.
    const std::vector<ServiceRef> all = {
        {6, "127.0.0.1:6000", std::nullopt}, {5, "127.0.0.1:8082", std::nullopt}, {4, "0.0.0.0:7000", std::nullopt}, {3, "127.0.0.1:9000", std::nullopt},
        {2, "/run/socket", std::nullopt},    {1, "9000", std::nullopt},
    };
    struct Case {
        std::string config;
        std::vector<std::int64_t> want;
    };
    const std::vector<Case> cases = {
        {"upstream = \"http://127.0.0.1:8082/api\"", {5}},
        {"env = [\"LEDGER_URL=http://localhost:8082\"]", {5}},
        {"env = [\"LEDGER_URL = http://localhost:8082\"]", {}},
        {"a = \"http://localhost/api\"\nb = \"ftp://host:8082\"", {}},
        {"[x]\na = \"https://h:7000?q\"\nb = [\"http://other:8082#f\", \"http://x:9000\"]", {1, 4, 5}},
        {"self = \"http://127.0.0.1:6000\"", {}},  // its own bind
        {"a = \"http://[::1]\"\nb = \"http://h:+8082\"\nc = \"http://h:-1\"", {5}},
        {R"({"u": ["http://h:7000", "http://h:7000/again"]})", {4}},  // JSON, one id per service
        {"not [valid", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_dependencies(ServiceRef{6, "127.0.0.1:6000", c.config}, all), c.want) << c.config;
    }
    EXPECT_TRUE(service_dependencies(ServiceRef{6, "x", std::nullopt}, all).empty());
}

TEST(ServiceDeps, Ports) {
    EXPECT_EQ(parse_port("+80"), 80);
    EXPECT_EQ(parse_port("65535"), 65535);
    EXPECT_FALSE(parse_port("65536"));
    EXPECT_FALSE(parse_port("-1"));
    EXPECT_FALSE(parse_port(""));
    EXPECT_FALSE(parse_port("8a"));
    EXPECT_EQ(service_bind_port("9000"), 9000);
    EXPECT_FALSE(service_bind_port("/run/socket"));
}

}  // namespace
}  // namespace korvane::api
