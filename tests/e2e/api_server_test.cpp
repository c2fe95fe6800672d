// The API server through the real executable on a temporary data root: start and readiness, health
// and version, the route table's matching rules, the no-auth listener checks, and the stop paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "server_process.hpp"

namespace korvane::e2e {
namespace {

RunOptions in_dir(const TempDir& dir) {
    RunOptions o;
    o.cwd = dir.path();
    o.env["KORVANE_NO_AUTH"] = std::nullopt;
    o.env["KORVANE_API_BIND"] = std::nullopt;
    return o;
}

// One server shared by the read-only cases of this file.
class ApiServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = new ServerProcess({"api", "--bind", "127.0.0.1:0"}, in_dir(*dir_));
        port_ = server_->wait_listening();
        if (port_ == 0) return;
        // The first registration makes the administrator; the session cookie of its sign-in is the
        // credential of the protected cases.
        const std::string creds = R"({"email":"admin@example.com","password":"first-Admin-pass-1"})";
        register_status_ = http_request(port_, "POST", "/api/v1/auth/register", {{"Content-Type", "application/json"}},
                                        creds)
                               .status;
        auto login = http_request(port_, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}}, creds);
        login_status_ = login.status;
        auto cookie = login.headers["set-cookie"];
        cookie_ = cookie.substr(0, cookie.find(';'));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override { ASSERT_NE(port_, 0) << server_->err(); }

    static inline TempDir* dir_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
    static inline int port_ = 0;
    static inline int register_status_ = 0;
    static inline int login_status_ = 0;
    static inline std::string cookie_;
};

TEST_F(ApiServer, HealthAndVersionAnswerWithoutCredentials) {
    auto h = http_request(port_, "GET", "/api/v1/health");
    ASSERT_EQ(h.status, 200) << h.body;
    auto health = nlohmann::json::parse(h.body);
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["version"], "0.8.2");
    EXPECT_TRUE(health["uptime_secs"].is_number_unsigned());
    EXPECT_EQ(h.body.find("\"status\""), 1u) << "fields in declaration order";

    auto v1 = http_request(port_, "GET", "/api/v1/version");
    auto v2 = http_request(port_, "GET", "/api/v1/version");
    ASSERT_EQ(v1.status, 200);
    EXPECT_EQ(v1.body, v2.body);
    auto info = nlohmann::json::parse(v1.body);
    EXPECT_EQ(info["name"], "korvane");
    EXPECT_EQ(info["version"], "0.8.2");
    std::string sha = info["git_sha"], short_sha = info["git_sha_short"];
    EXPECT_TRUE(sha == "unknown" || (sha.size() == 40 && short_sha == sha.substr(0, 8))) << sha;
    EXPECT_TRUE(info["profile"] == "release" || info["profile"] == "debug");
}

struct RouteCase {
    bool signed_in;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allow;      // expected Allow header, when set
    std::string body_has;   // a piece the body must hold, when set
};

TEST_F(ApiServer, TheFirstRegistrationIsAnAdministratorWhoSignsIn) {
    EXPECT_EQ(register_status_ / 100, 2);
    EXPECT_EQ(login_status_, 200);
    ASSERT_FALSE(cookie_.empty());
    auto me = http_request(port_, "GET", "/api/v1/auth/me", {{"Cookie", cookie_}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_NE(me.body.find("admin@example.com"), std::string::npos) << me.body;
    EXPECT_NE(me.body.find("\"is_admin\":true"), std::string::npos) << me.body;
}

TEST_F(ApiServer, RouteTableMatching) {
    const std::string mib300 = std::to_string(300ull * 1024 * 1024);
    const std::vector<RouteCase> cases = {
        // Areas not built yet answer 501 with the error body.
        {true, "GET", "/api/v1/datasets", {}, 501, "", R"({"error":{"code":"not_built","message":)"},
        // A literal segment beats a parameter at the same place.
        {true, "GET", "/api/v1/datasets/shared", {}, 501, "", "grants and access limits"},
        {true, "GET", "/api/v1/datasets/123", {}, 501, "", "dataset records"},
        {true, "GET", "/api/v1/workspaces/shared", {}, 200, "", "{\"workspaces\":[]}"},
        {true, "POST", "/api/v1/datasets/create", {}, 501, "", "dataset records"},
        // Wrong method: 405 with the path's methods.
        {true, "PUT", "/api/v1/v3/table/window", {}, 405, "POST", ""},
        {true, "DELETE", "/api/v1/health", {}, 405, "GET,HEAD", ""},
        {true, "POST", "/api/v1/datasets/7", {}, 405, "GET,HEAD,PATCH,DELETE", ""},
        // HEAD goes through GET.
        {true, "HEAD", "/api/v1/health", {}, 200, "", ""},
        // Any method reaches ANY routes, also below /svc/:id.
        {true, "DELETE", "/api/v1/svc/abc", {}, 501, "", "service gateway"},
        {true, "PATCH", "/api/v1/svc/abc/deep/er/path", {}, 501, "", "service gateway"},
        {true, "OPTIONS", "/api/v1/workspaces/3/mcp", {}, 501, "", "service gateway"},
        // Body limits are checked before the handler.
        {true, "POST", "/api/v1/v3/table/apply", {{"Content-Length", mib300}}, 413, "", ""},
        {true, "POST", "/api/v1/v3/table/window", {{"Content-Length", std::to_string(3 * 1024 * 1024)}}, 413, "", ""},
        {true, "POST", "/api/v1/smart-import/sessions/s1/sources", {{"Content-Length", mib300}}, 501, "", "smart import"},
        {true, "POST", "/api/v1/fs/upload", {{"Content-Length", "9000000000"}}, 501, "", "upload"},
        // Unknown paths: 404 with an empty body.
        {true, "GET", "/api/v1/no/such/path", {}, 404, "", ""},
        {true, "GET", "/nothing", {}, 404, "", ""},
        // The API document and its pages.
        {true, "GET", "/api-docs/openapi.json", {}, 200, "", "\"/api/v1/health\""},
        {true, "GET", "/docs", {}, 200, "", "../api-docs/openapi.json"},
        {true, "GET", "/rapidoc", {}, 200, "", "api-docs/openapi.json"},
        // Without credentials, protected paths answer 401 before 405 and before the body limit.
        {false, "GET", "/api/v1/table/rows", {}, 401, "", "authentication required"},
        {false, "PUT", "/api/v1/v3/table/window", {}, 401, "", "\"unauthenticated\""},
        {false, "POST", "/api/v1/v3/table/apply", {{"Content-Length", mib300}}, 401, "", ""},
        {false, "HEAD", "/api/v1/health", {}, 200, "", ""},
        {false, "GET", "/api/v1/auth/status", {}, 200, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto headers = c.headers;
        if (c.signed_in) headers.emplace_back("Cookie", cookie_);
        auto r = http_request(port_, c.method, c.target, headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.allow.empty()) EXPECT_EQ(r.headers["allow"], c.allow);
        if (!c.body_has.empty()) {
            auto lower = [](std::string t) {
                for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return t;
            };
            EXPECT_NE(lower(r.body).find(lower(c.body_has)), std::string::npos) << r.body;
        }
        if (c.status == 404 || c.method == "HEAD") EXPECT_TRUE(r.body.empty()) << r.body;
    }
}

TEST_F(ApiServer, ASecondServerOnTheSameDataRootIsRefused) {
    ServerProcess second({"api", "--bind", "127.0.0.1:0"}, in_dir(*dir_));
    EXPECT_NE(second.wait_exit(), 0);
    EXPECT_NE(second.err().find("another korvane api is already running on the data root"), std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("listening"), std::string::npos);
}

TEST(ApiServerLifecycle, InterruptAndTerminateDrainAndExitZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        ServerProcess s({"api", "--bind", "127.0.0.1:0"}, in_dir(dir));
        int port = s.wait_listening();
        ASSERT_NE(port, 0) << s.err();
        ASSERT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
        s.signal(sig);
        EXPECT_EQ(s.wait_exit(), 0) << s.err();
        EXPECT_EQ(s.err().find("deadline elapsed"), std::string::npos) << s.err();
    }
}

TEST(ApiServerLifecycle, ATakenPortOrAHostNameFailsBeforeReady) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    for (const std::string& bind : {taken, std::string("localhost:0")}) {
        SCOPED_TRACE(bind);
        TempDir dir;
        ServerProcess s({"api", "--bind", bind}, in_dir(dir));
        EXPECT_NE(s.wait_exit(), 0);
        EXPECT_EQ(s.err().find("listening"), std::string::npos) << s.err();
        EXPECT_NE(s.err().find("error"), std::string::npos) << s.err();
    }
    close(fd);
}

TEST(ApiServerNoAuth, AnswersOnlyLoopbackHostsAndSameSiteWrites) {
    TempDir dir;
    auto o = in_dir(dir);
    o.env["KORVANE_NO_AUTH"] = "true";
    ServerProcess s({"api", "--bind", "127.0.0.1:0"}, o);
    int port = s.wait_listening();
    ASSERT_NE(port, 0) << s.err();
    EXPECT_NE(s.err().find("only clients on this machine"), std::string::npos) << s.err();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", {}, 200},
        {"GET", {{"Host", "localhost:" + std::to_string(port)}}, 200},
        {"GET", {{"Host", "[::1]"}}, 200},
        {"GET", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {"GET", {{"Host", "10.1.2.3"}}, 403},
        {"POST", {{"Origin", "http://evil.example"}}, 403},
        {"POST", {{"Origin", "null"}}, 403},
        {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"PUT", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"POST", {{"Origin", self}}, 405},
        {"POST", {{"Sec-Fetch-Site", "same-origin"}}, 405},
        {"GET", {{"Origin", "http://evil.example"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers[0].first + ": " + c.headers[0].second));
        auto r = http_request(port, c.method, "/api/v1/health", c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) EXPECT_NE(r.body.find("\"code\":\"forbidden\""), std::string::npos) << r.body;
    }
    s.signal(SIGINT);
    EXPECT_EQ(s.wait_exit(), 0) << s.err();
}

TEST(ApiServerServe, ServeRunsTheApiAndSaysTheUiIsNotBuilt) {
    TempDir dir;
    ServerProcess s({"serve", "--bind", "127.0.0.1:0"}, in_dir(dir));
    int port = s.wait_listening();
    ASSERT_NE(port, 0) << s.err();
    EXPECT_NE(s.err().find("UI server is not built"), std::string::npos) << s.err();
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0) << s.err();
}

}  // namespace
}  // namespace korvane::e2e
