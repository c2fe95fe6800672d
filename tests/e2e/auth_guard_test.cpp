// Sign-in and the guards through the real executable on a temporary data root: who a request is
// (no credential, session cookie, personal access token, a forged delegation token, an account
// that must change its password) against public and protected routes, from the page's own site
// and from another; login, me, status and logout; tokens revoked mid-use.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "platform/sqlite/sqlite.hpp"
#include "server_process.hpp"

namespace korvane::e2e {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

RunOptions auth_dir(const TempDir& dir) {
    RunOptions o;
    o.cwd = dir.path();
    o.env["KORVANE_NO_AUTH"] = std::nullopt;
    o.env["KORVANE_API_BIND"] = std::nullopt;
    o.env["KORVANE_DISABLE_LEGACY_AUTH_TOKEN"] = std::nullopt;
    return o;
}

json error_body(const std::string& code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
}

std::string cookie_of(const HttpReply& r) {
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return {};
    const std::string& c = it->second;
    return c.substr(0, c.find(';'));
}

class AuthE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        server_ = new ServerProcess({"api", "--bind", "127.0.0.1:0"}, auth_dir(*dir_));
        port_ = server_->wait_listening();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override { ASSERT_NE(port_, 0) << server_->err(); }

    static HttpReply call(const std::string& method, const std::string& path, Headers headers = {},
                          const std::string& body = {}) {
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http_request(port_, method, "/api/v1" + path, headers, body);
    }
    static std::string sign_in(const std::string& email, const std::string& password) {
        auto r = call("POST", "/auth/login", {}, json{{"email", email}, {"password", password}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return cookie_of(r);
    }
    // Accounts are written straight into the identity store, so each test makes the administrators,
    // members and temporary-password holders it needs whatever ran before it on the shared server.
    // The hash is Argon2id of fixture_password with a fixed salt.
    static void add_account(const std::string& email, bool admin, bool must_change = false) {
        auto conn = platform::sqlite::Connection::open(dir_->path() + "/.korvane/platform.db");
        ASSERT_TRUE(conn) << conn.error().chain_text();
        auto st = conn->exec(
            "INSERT INTO users (email, password_hash, is_admin, must_change_password, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, '2026-01-01T00:00:00.000000+00:00', '2026-01-01T00:00:00.000000+00:00')",
            email, std::string(fixture_hash), admin, must_change);
        ASSERT_TRUE(st) << st.error().chain_text();
    }
    static void require_password_change(const std::string& email) {
        auto conn = platform::sqlite::Connection::open(dir_->path() + "/.korvane/platform.db");
        ASSERT_TRUE(conn) << conn.error().chain_text();
        auto n = conn->exec_changes("UPDATE users SET must_change_password = 1 WHERE email = ?1", email);
        ASSERT_TRUE(n && *n == 1);
    }

    static constexpr std::string_view fixture_password = "e2e password 1";
    static constexpr std::string_view fixture_hash =
        "$argon2id$v=19$m=19456,t=2,p=1$ZTJlLWZpeHR1cmUtc2FsdA$9+eeCEDe/v8w1aNM0gaCOvpQqPfqPnfePGDiMSbC6Kg";
    static inline TempDir* dir_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(AuthE2e, AnonymousRequestsAreNeverTheBuiltinUser) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/auth/tokens"}, {"GET", "/auth/sessions"}, {"GET", "/datasets"}, {"POST", "/auth/tokens"}}) {
        auto r = call(method, path);
        EXPECT_EQ(r.status, 401) << method << " " << path << ": " << r.body;
        EXPECT_EQ(json::parse(r.body), error_body("unauthenticated", "authentication required"));
    }
    auto me = call("GET", "/auth/me");
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(json::parse(me.body), error_body("unauthenticated", "not signed in"));
    auto status = json::parse(call("GET", "/auth/status").body);
    EXPECT_FALSE(status.contains("user"));
    EXPECT_EQ(status["auth_disabled"], false);
    EXPECT_EQ(status["service_kiosk_mode"], false);
    EXPECT_EQ(status["action_capabilities"], json::array());
}

TEST_F(AuthE2e, GuardMatrix) {
    add_account("root@example.test", true);
    const std::string admin = sign_in("root@example.test", std::string(fixture_password));
    add_account("temp@example.test", false);
    const std::string temp = sign_in("temp@example.test", std::string(fixture_password));
    require_password_change("temp@example.test");

    auto made = call("POST", "/auth/tokens", {{"Cookie", admin}},
                     json{{"name", "e2e"}, {"scopes", {"datasets.view"}}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string pat = json::parse(made.body)["token"];
    const std::string self = "http://127.0.0.1:" + std::to_string(port_);

    const json unauth = error_body("unauthenticated", "authentication required");
    const json cross = error_body("forbidden", "cross-site request blocked: Origin does not match the request host");
    const json gate = error_body("password_change_required", "replace the temporary password before using KORVΛNE");
    struct Case {
        std::string who;
        Headers headers;
        std::string method;
        std::string path;
        int status;
        json body;  // null: only the status is checked
    };
    const std::vector<Case> cases = {
        // Protected routes ask for a caller before anything else, also where the area is not built.
        {"none", {}, "GET", "/datasets", 401, unauth},
        {"none", {{"Origin", "https://evil.test"}}, "POST", "/auth/tokens", 401, unauth},
        {"cookie", {{"Cookie", admin}}, "GET", "/datasets", 501, nullptr},
        {"cookie", {{"Cookie", admin}}, "GET", "/auth/tokens", 200, nullptr},
        {"cookie same site", {{"Cookie", admin}, {"Origin", self}}, "DELETE", "/auth/sessions/nope", 404,
         error_body("not_found", "no such session")},
        {"cookie cross-site", {{"Cookie", admin}, {"Origin", "https://evil.test"}}, "DELETE", "/auth/sessions/nope", 403, cross},
        {"cookie cross-site referer", {{"Cookie", admin}, {"Origin", "null"}, {"Referer", "https://evil.test/x"}},
         "POST", "/datasets/create", 403, cross},
        {"cookie cross-site read", {{"Cookie", admin}, {"Origin", "https://evil.test"}}, "GET", "/auth/sessions", 200, nullptr},
        {"pat", {{"Authorization", "Bearer " + pat}}, "GET", "/auth/tokens", 200, nullptr},
        {"pat cross-site", {{"Authorization", "Bearer " + pat}, {"Origin", "https://evil.test"}}, "DELETE",
         "/auth/sessions/nope", 404, error_body("not_found", "no such session")},
        {"pat behind a stale cookie", {{"Cookie", "korvane_session=stale"}, {"Authorization", "Bearer " + pat}}, "GET",
         "/auth/tokens", 401, unauth},
        {"unknown pat", {{"Authorization", "Bearer kr_pat_unknown"}}, "GET", "/auth/tokens", 401, unauth},
        {"forged delegation token", {{"Authorization", "Bearer pv_fta_e30.AAAA"}}, "GET", "/auth/tokens", 401, unauth},
        {"lower-case scheme", {{"Authorization", "bearer " + pat}}, "GET", "/auth/me", 200, nullptr},
        {"capital scheme", {{"Authorization", "BEARER " + pat}}, "GET", "/auth/me", 401, nullptr},
        {"must change password", {{"Cookie", temp}}, "GET", "/auth/tokens", 428, gate},
        {"must change password", {{"Cookie", temp}}, "GET", "/datasets", 428, gate},
        {"must change password, public route", {{"Cookie", temp}}, "GET", "/auth/me", 200, nullptr},
        {"must change password, legacy echo", {{"Cookie", temp}}, "GET", "/auth/token", 428,
         error_body("password_change_required", "replace the temporary password before requesting a bearer token")},
        {"must change password, cross-site", {{"Cookie", temp}, {"Origin", "https://evil.test"}}, "POST",
         "/auth/change-password", 403, cross},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who + ": " + c.method + " " + c.path);
        auto r = call(c.method, c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.body.is_null()) EXPECT_EQ(json::parse(r.body), c.body);
    }
}

TEST_F(AuthE2e, LoginMeTokensAndLogout) {
    add_account("member@example.test", false);

    auto bad = call("POST", "/auth/login", {}, json{{"email", "member@example.test"}, {"password", "nope nope"}}.dump());
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(json::parse(bad.body), error_body("unauthenticated", "invalid credentials"));

    auto login = call("POST", "/auth/login", {{"User-Agent", "e2e/1"}},
                      json{{"email", " MEMBER@example.test "}, {"password", std::string(fixture_password)}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string member = cookie_of(login);
    EXPECT_NE(login.headers["set-cookie"].find("; Max-Age=2592000; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
    const json user = json::parse(login.body)["user"];
    EXPECT_EQ(user["email"], "member@example.test");
    EXPECT_EQ(user["is_admin"], false);

    EXPECT_EQ(json::parse(call("GET", "/auth/me", {{"Cookie", member}}).body)["user"], user);
    auto status = json::parse(call("GET", "/auth/status", {{"Cookie", member}}).body);
    EXPECT_EQ(status["user"], user);
    EXPECT_EQ(status["bootstrapped"], true);
    EXPECT_EQ(status["auth_disabled"], false);

    // A member may scope a token only to what it holds.
    auto refused = call("POST", "/auth/tokens", {{"Cookie", member}},
                        json{{"name", "x"}, {"scopes", {"roles.manage"}}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body), error_body("invalid_argument", "scope 'roles.manage' is not a capability you can grant"));
    auto made = call("POST", "/auth/tokens", {{"Cookie", member}},
                     json{{"name", "cli"}, {"scopes", {"tools.run"}}, {"expires_in_days", 7}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const json token = json::parse(made.body);
    const std::string bearer = "Bearer " + token["token"].get<std::string>();
    auto listed = json::parse(call("GET", "/auth/tokens", {{"Authorization", bearer}}).body)["tokens"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "cli");
    EXPECT_FALSE(listed[0].contains("token"));
    auto scoped = json::parse(call("GET", "/auth/status", {{"Authorization", bearer}}).body);
    EXPECT_EQ(scoped["action_capabilities"], json{"tools.run"});

    // Revocation holds from the very next request, however often the token was just used.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(call("GET", "/auth/me", {{"Authorization", bearer}}).status, 200);
    const std::string id = std::to_string(token["id"].get<std::int64_t>());
    EXPECT_EQ(call("DELETE", "/auth/tokens/" + id, {{"Cookie", member}}).status, 204);
    EXPECT_EQ(call("GET", "/auth/me", {{"Authorization", bearer}}).status, 401);
    EXPECT_EQ(call("DELETE", "/auth/tokens/" + id, {{"Cookie", member}}).status, 404);

    auto sessions = json::parse(call("GET", "/auth/sessions", {{"Cookie", member}}).body)["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["current"], true);
    EXPECT_EQ(sessions[0]["user_agent"], "e2e/1");
    EXPECT_EQ(sessions[0]["ip"], "127.0.0.1");

    auto echo = call("GET", "/auth/token", {{"Cookie", member}});
    ASSERT_EQ(echo.status, 200) << echo.body;
    EXPECT_EQ("korvane_session=" + json::parse(echo.body)["token"].get<std::string>(), member);
    EXPECT_EQ(echo.headers["deprecation"], "true");
    EXPECT_EQ(echo.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(call("GET", "/auth/token", {{"Cookie", member}, {"Origin", "https://evil.test"}}).status, 403);

    auto out = call("POST", "/auth/logout", {{"Cookie", member}});
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.headers["set-cookie"], "korvane_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(call("GET", "/auth/me", {{"Cookie", member}}).status, 401);
}

TEST(AuthE2eSettings, RetiredLegacyEchoAnswersGoneToEveryone) {
    TempDir dir;
    ServerProcess s({"api", "--bind", "127.0.0.1:0", "--disable-legacy-auth-token"}, auth_dir(dir));
    const int port = s.wait_listening();
    ASSERT_NE(port, 0) << s.err();
    auto r = http_request(port, "GET", "/api/v1/auth/token");
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(json::parse(r.body),
              error_body("gone", "GET /auth/token has been retired; create a scoped personal access token at POST /auth/tokens"));
    s.signal(SIGINT);
    EXPECT_EQ(s.wait_exit(), 0) << s.err();
}

TEST(AuthE2eSettings, NoAuthFormServesTheBuiltinUserOnlyToItsOwnSite) {
    TempDir dir;
    auto o = auth_dir(dir);
    o.env["KORVANE_NO_AUTH"] = "true";
    ServerProcess s({"api", "--bind", "127.0.0.1:0"}, o);
    const int port = s.wait_listening();
    ASSERT_NE(port, 0) << s.err();
    auto me = http_request(port, "GET", "/api/v1/auth/me", {{"Authorization", "Bearer kr_pat_bad"}});
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(json::parse(me.body)["user"]["email"], "builtin@korvane.invalid");
    auto status = json::parse(http_request(port, "GET", "/api/v1/auth/status").body);
    EXPECT_EQ(status["auth_disabled"], true);
    EXPECT_EQ(status["service_kiosk_mode"], true);
    for (const Headers& h : std::vector<Headers>{{{"Origin", "https://evil.test"}},
                                                 {{"Origin", "https://evil.test"}, {"Authorization", "Bearer x"}},
                                                 {{"Origin", "https://evil.test"}, {"Cookie", "korvane_session=x"}},
                                                 {{"Sec-Fetch-Site", "cross-site"}},
                                                 {{"Host", "evil.test"}}}) {
        auto r = http_request(port, "POST", "/api/v1/auth/tokens", h, "{}");
        EXPECT_EQ(r.status, 403) << h.front().first << ": " << r.body;
    }
    s.signal(SIGINT);
    EXPECT_EQ(s.wait_exit(), 0) << s.err();
}

}  // namespace
}  // namespace korvane::e2e
