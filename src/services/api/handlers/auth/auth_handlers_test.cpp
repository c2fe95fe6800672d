// Sign-in, caller resolution, guards, sessions and tokens through a real server on 127.0.0.1 over a
// real identity store in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/crypto/crypto.hpp"
#include "platform/http/test_support.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/auth/delegation.hpp"
#include "services/api/auth/rate_limit.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/auth/guards.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/identity/test_support.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {
namespace {

namespace http = platform::http;
namespace creds = korvane::api::auth;
using http::field;
using http::verb;
using http::testing::ClientReply;
using http::testing::fields;
using http::testing::rt;
using http::testing::TestServer;
using nlohmann::json;

// ---- Pure rules ----

TEST(RequestToken, CookieFirstThenBearer) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"Cookie", "a=1; korvane_session=; korvane_session=tok"}}, "tok"},
        {{{"Cookie", "korvane_session=c"}, {"Authorization", "Bearer b"}}, "c"},
        {{{"Cookie", "other=1"}, {"Authorization", "Bearer b"}}, "b"},
        {{{"Authorization", "bearer   b2  "}}, "b2"},
        {{{"Authorization", "BEARER b"}}, std::nullopt},
        {{{"Authorization", "Bearer "}}, std::nullopt},
        {{{"Authorization", "Basic abc"}}, std::nullopt},
        {{{"Cookie", "korvane_session=\x01x"}, {"Authorization", "Bearer b"}}, "b"},
        {{{"Cookie", " korvane_session=v=w ; x=y"}}, "v=w"},
    };
    for (const auto& c : cases) {
        http::bhttp::fields f;
        for (const auto& [k, v] : c.headers) f.insert(k, v);
        EXPECT_EQ(request_token(f), c.want) << (c.headers.empty() ? "" : c.headers.front().second);
    }
}

TEST(HostOf, NamesTheHostWithoutPortOrCase) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://Example.COM:8443/path?q", "example.com"},
        {"example.com", "example.com"},
        {"http://user:pw@host.test:1/x", "host.test"},
        {"http://[::1]:8080", "[::1]"},
        {"  host.test:80  ", "host.test"},
        {"http://:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(host_of(in), want) << in;
}

TEST(OriginMatchesHost, OnlyCookieAuthenticatedUnsafeRequestsAreChecked) {
    struct Case {
        verb method;
        std::vector<std::pair<std::string, std::string>> headers;
        bool pass;
    };
    const std::string cookie = "korvane_session=abc";
    const std::vector<Case> cases = {
        {verb::post, {{"Cookie", cookie}, {"Host", "app.test"}, {"Origin", "https://evil.test"}}, false},
        {verb::post, {{"Cookie", cookie}, {"Host", "App.test:8080"}, {"Origin", "http://app.TEST:9"}}, true},
        {verb::get, {{"Cookie", cookie}, {"Host", "app.test"}, {"Origin", "https://evil.test"}}, true},
        {verb::post, {{"Host", "app.test"}, {"Origin", "https://evil.test"}}, true},
        {verb::post, {{"Cookie", cookie}, {"Authorization", "x"}, {"Host", "app.test"}, {"Origin", "https://evil.test"}}, true},
        {verb::post, {{"Cookie", cookie}, {"Host", "app.test"}, {"Origin", "null"}, {"Referer", "https://evil.test/p"}}, false},
        {verb::post, {{"Cookie", cookie}, {"Host", "app.test"}, {"Origin", "null"}}, true},
        {verb::delete_, {{"Cookie", cookie}, {"Host", "app.test"}, {"x-forwarded-host", "proxy.test"}, {"Origin", "https://proxy.test"}}, true},
        {verb::put, {{"Cookie", cookie}, {"Host", "app.test"}}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        http::bhttp::fields f;
        for (const auto& [k, v] : cases[i].headers) f.insert(k, v);
        EXPECT_EQ(origin_matches_host(cases[i].method, f), cases[i].pass) << "case " << i;
    }
}

TEST(CrossSiteUnsafe, AnyCredentialAndSecFetchSite) {
    auto check = [](verb m, std::initializer_list<std::pair<std::string, std::string>> h) {
        http::bhttp::fields f;
        for (const auto& [k, v] : h) f.insert(k, v);
        return cross_site_unsafe(m, f);
    };
    EXPECT_TRUE(check(verb::post, {{"Host", "127.0.0.1"}, {"Origin", "http://evil.test"}}));
    EXPECT_TRUE(check(verb::post, {{"Host", "127.0.0.1"}, {"Authorization", "Bearer x"}, {"Origin", "http://evil.test"}}));
    EXPECT_TRUE(check(verb::delete_, {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}}));
    EXPECT_FALSE(check(verb::post, {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:5173"}}));
    EXPECT_FALSE(check(verb::get, {{"Host", "127.0.0.1"}, {"Origin", "http://evil.test"}}));
    EXPECT_FALSE(check(verb::post, {{"Host", "127.0.0.1"}}));
}

// ---- Through a server ----

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string password;
};

class AuthServer : public ::testing::Test {
protected:
    void SetUp() override { start(true); }

    void start(bool auth_enabled) {
        server_.reset();
        auto db = identity::PlatformDb::open(dir_.file("platform.db"));
        ASSERT_TRUE(db) << db.error().chain_text();
        ASSERT_TRUE(db->seed_capabilities_and_roles());
        state_ = std::make_shared<ApiState>();
        state_->auth_enabled = auth_enabled;
        state_->platform_db = std::make_shared<identity::PlatformDb>(std::move(*db));
        state_->login_limiter = std::make_shared<creds::LoginRateLimiter>();
        state_->delegation_key = creds::new_delegation_key();
        if (!auth_enabled) {
            auto u = state_->platform_db->ensure_builtin_user("builtin@korvane.invalid", "Default");
            ASSERT_TRUE(u);
            state_->builtin_user = *u;
        }
        server_ = std::make_unique<TestServer>(router());
    }

    http::Router router() {
        http::Router pub;
        pub.post("/auth/login", login(state_));
        pub.post("/auth/logout", logout(state_));
        pub.get("/auth/me", me(state_));
        pub.get("/auth/status", status(state_));
        pub.get("/auth/token", legacy_token(state_));
        http::Router prot;
        prot.get("/auth/sessions", list_sessions(state_));
        prot.del("/auth/sessions/{id}", revoke_session(state_));
        prot.get("/auth/tokens", list_tokens(state_));
        prot.post("/auth/tokens", create_token(state_));
        prot.del("/auth/tokens/{id}", revoke_token(state_));
        auto ok = [](http::Request&) -> http::asio::awaitable<http::Response> {
            co_return http::Response::json("{\"ok\":true}");
        };
        prot.post("/auth/change-password", ok);
        prot.post("/things", ok);
        prot.layer(password_change_gate());
        prot.layer(require_authenticated());
        prot.layer(same_origin_guard(state_));
        pub.merge(std::move(prot));
        http::Router root;
        root.nest("/api/v1", std::move(pub));
        root.layer(resolve_caller(state_));
        return root;
    }

    Account add_user(std::string email, bool admin = false, bool must_change = false) {
        Account a{0, std::move(email), "correct horse " + std::to_string(++seq_)};
        identity::NewUser u;
        u.email = a.email;
        u.password_hash = *identity::hash_password(a.password);
        u.is_admin = admin;
        u.must_change_password = must_change;
        auto made = state_->platform_db->create_user(u);
        EXPECT_TRUE(made) << made.error().chain_text();
        a.id = made->id;
        return a;
    }

    ClientReply call(verb m, std::string_view path, std::string body = {},
                     std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
        bhttp_fields f;
        for (const auto& [k, v] : headers) f.insert(k, v);
        if (!body.empty()) f.set(field::content_type, "application/json");
        return http::testing::fetch(server_->port, m, std::string("/api/v1") + std::string(path), std::move(body), f);
    }

    // Signs in and returns the session cookie value.
    std::string sign_in(const Account& a) {
        json b = {{"email", a.email}, {"password", a.password}};
        auto r = call(verb::post, "/auth/login", b.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        std::string c = r.header(field::set_cookie);
        auto start = c.find('=') + 1;
        return c.substr(start, c.find(';') - start);
    }

    std::string make_pat(const std::string& cookie, json scopes = json::array()) {
        json b = {{"name", "script"}, {"scopes", scopes}};
        auto r = call(verb::post, "/auth/tokens", b.dump(), {{"Cookie", "korvane_session=" + cookie}});
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body)["token"].get<std::string>();
    }

    using bhttp_fields = http::bhttp::fields;
    identity::testing::TempDir dir_;
    std::shared_ptr<ApiState> state_;
    std::unique_ptr<TestServer> server_;
    int seq_ = 0;
};

json error_body(std::string code, std::string message) {
    return json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

TEST_F(AuthServer, GuardMatrixAcrossCredentialKinds) {
    Account admin = add_user("admin@example.test", true);
    Account temp = add_user("temp@example.test", false, true);
    const std::string cookie = sign_in(admin);
    const std::string temp_cookie = sign_in(temp);
    const std::string pat = make_pat(cookie, {"datasets.view"});
    const std::string delegation =
        creds::mint_delegation_token(state_->delegation_key, admin.id, {"services.use"},
                                     std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    const std::string forged = creds::mint_delegation_token(creds::new_delegation_key(), admin.id, {}, 0);

    const json unauth = error_body("unauthenticated", "authentication required");
    const json cross = error_body("forbidden", "cross-site request blocked: Origin does not match the request host");
    const json gate = error_body("password_change_required", "replace the temporary password before using KORVΛNE");
    const json ok = json{{"ok", true}};

    struct Case {
        std::string name;
        verb method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        json body;
    };
    const std::string c = "korvane_session=" + cookie;
    const std::string tc = "korvane_session=" + temp_cookie;
    const std::vector<Case> cases = {
        {"none", verb::post, "/things", {}, 401, unauth},
        {"cookie", verb::post, "/things", {{"Cookie", c}}, 200, ok},
        {"cookie same host other port", verb::post, "/things", {{"Cookie", c}, {"Origin", "http://127.0.0.1:9999"}}, 200, ok},
        {"cookie cross-site", verb::post, "/things", {{"Cookie", c}, {"Origin", "https://evil.test"}}, 403, cross},
        {"cookie cross-site GET", verb::get, "/auth/tokens", {{"Cookie", c}, {"Origin", "https://evil.test"}}, 200, nullptr},
        {"cookie cross-site with Authorization", verb::post, "/things",
         {{"Cookie", c}, {"Authorization", "Bearer whatever"}, {"Origin", "https://evil.test"}}, 200, ok},
        {"pat", verb::post, "/things", {{"Authorization", "Bearer " + pat}}, 200, ok},
        {"pat cross-site", verb::post, "/things", {{"Authorization", "Bearer " + pat}, {"Origin", "https://evil.test"}}, 200, ok},
        {"stale cookie beats valid bearer", verb::post, "/things",
         {{"Cookie", "korvane_session=stale"}, {"Authorization", "Bearer " + pat}}, 401, unauth},
        {"unknown pat", verb::post, "/things", {{"Authorization", "Bearer kr_pat_nope"}}, 401, unauth},
        {"delegation", verb::post, "/things", {{"Authorization", "Bearer " + delegation}}, 200, ok},
        {"forged delegation", verb::post, "/things", {{"Authorization", "Bearer " + forged}}, 401, unauth},
        {"bare delegation prefix", verb::post, "/things", {{"Authorization", "Bearer pv_fta_"}}, 401, unauth},
        {"non-ASCII cookie", verb::post, "/things", {{"Cookie", "korvane_session=caf\xc3\xa9"}}, 401, unauth},
        {"non-ASCII cookie beside a bearer", verb::post, "/things",
         {{"Cookie", "korvane_session=caf\xc3\xa9"}, {"Authorization", "Bearer " + pat}}, 200, ok},
        {"must change password", verb::post, "/things", {{"Cookie", tc}}, 428, gate},
        {"must change password may change it", verb::post, "/auth/change-password", {{"Cookie", tc}}, 200, ok},
        {"must change password on a public route", verb::get, "/auth/me", {{"Cookie", tc}}, 200, nullptr},
        {"must change password cross-site", verb::post, "/things", {{"Cookie", tc}, {"Origin", "https://evil.test"}}, 403, cross},
    };
    for (const auto& k : cases) {
        http::bhttp::fields f;
        for (const auto& [name, value] : k.headers) f.insert(name, value);
        auto r = http::testing::fetch(server_->port, k.method, "/api/v1" + k.path, {}, f);
        EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
        if (!k.body.is_null()) EXPECT_EQ(json::parse(r.body), k.body) << k.name;
    }
}

TEST_F(AuthServer, LoginSetsSessionCookieAndAuditsNothingSecret) {
    Account a = add_user("Person@Example.test");
    json body = {{"email", "  PERSON@example.TEST "}, {"password", a.password}, {"captcha_id", nullptr}};
    auto r = call(verb::post, "/auth/login", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(std::regex_match(r.header(field::set_cookie),
                                 std::regex("korvane_session=[A-Za-z0-9_-]{43}; Max-Age=2592000; Path=/; HttpOnly; SameSite=Lax")))
        << r.header(field::set_cookie);
    auto user = json::parse(r.body)["user"];
    EXPECT_EQ(user["id"], a.id);
    EXPECT_FALSE(user.contains("password_hash"));

    auto https = call(verb::post, "/auth/login", json({{"email", a.email}, {"password", a.password}}).dump(),
                      {{"x-forwarded-proto", "HTTPS"}});
    EXPECT_TRUE(https.header(field::set_cookie).ends_with("; SameSite=Lax; Secure"));

    const json invalid = error_body("unauthenticated", "invalid credentials");
    for (json bad : {json{{"email", a.email}, {"password", "wrong password"}},
                     json{{"email", "nobody@example.test"}, {"password", a.password}},
                     json{{"email", a.email}, {"password", ""}},
                     json{{"email", std::string(300, 'x')}, {"password", "whatever1"}}}) {
        auto f = call(verb::post, "/auth/login", bad.dump());
        EXPECT_EQ(f.status, 401) << bad.dump();
        EXPECT_EQ(json::parse(f.body), invalid);
        EXPECT_TRUE(f.header(field::set_cookie).empty());
    }
    // A body without a password is the extractor's refusal, before any of the above.
    EXPECT_EQ(call(verb::post, "/auth/login", json({{"email", a.email}}).dump()).status, 422);

    // Newest first: the two successes, then one failure per counted attempt (the empty password
    // is neither counted nor audited); no entry carries the password.
    auto audit = state_->platform_db->list_audit(std::string("auth.login"), 100);
    ASSERT_TRUE(audit);
    std::vector<std::string> actions;
    for (const auto& e : *audit) actions.push_back(e.action);
    EXPECT_EQ(actions, (std::vector<std::string>{"auth.login.failed", "auth.login.failed", "auth.login.failed",
                                                 "auth.login", "auth.login"}));
    const auto& last = audit->front();
    EXPECT_FALSE(last.actor_user_id);
    EXPECT_EQ(*last.detail, (json{{"email", std::string(120, 'x')}, {"ip", "127.0.0.1"}, {"reason", "credentials"}}));
    EXPECT_EQ(audit->back().resource, "user:" + std::to_string(a.id));
    for (const auto& e : *audit) {
        if (e.detail) EXPECT_EQ(e.detail->dump().find(a.password), std::string::npos);
    }
}

TEST_F(AuthServer, LoginRefusedWhenVerificationPermitsAreTaken) {
    Account a = add_user("busy@example.test");
    std::vector<platform::async::SemaphorePermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(*state_->password_verify_permits.try_acquire());
    auto r = call(verb::post, "/auth/login", json({{"email", a.email}, {"password", a.password}}).dump());
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(json::parse(r.body), error_body("too_many_requests", "login verification is busy; please retry in a moment"));
    held.clear();
    EXPECT_EQ(call(verb::post, "/auth/login", json({{"email", a.email}, {"password", a.password}}).dump()).status, 200);
}

TEST_F(AuthServer, RepeatedFailuresForOneAddressAreLimited) {
    Account a = add_user("limited@example.test");
    json wrong = {{"email", a.email}, {"password", "not the password"}};
    for (int i = 0; i < 10; ++i) ASSERT_EQ(call(verb::post, "/auth/login", wrong.dump()).status, 401);
    auto r = call(verb::post, "/auth/login", json({{"email", a.email}, {"password", a.password}}).dump());
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(json::parse(r.body),
              error_body("too_many_requests", "too many login attempts; please wait a few minutes and try again"));
    Account b = add_user("other@example.test");
    EXPECT_EQ(call(verb::post, "/auth/login", json({{"email", b.email}, {"password", b.password}}).dump()).status, 200);
}

TEST_F(AuthServer, MeStatusAndLogout) {
    auto anon_me = call(verb::get, "/auth/me");
    EXPECT_EQ(anon_me.status, 401);
    EXPECT_EQ(json::parse(anon_me.body), error_body("unauthenticated", "not signed in"));
    auto anon = json::parse(call(verb::get, "/auth/status").body);
    EXPECT_EQ(anon, (json{{"bootstrapped", false}, {"capabilities", json::array()}, {"action_capabilities", json::array()},
                          {"roles", json::array()}, {"dashboard_status_only", false}, {"service_kiosk_mode", false},
                          {"auth_disabled", false}}));

    Account a = add_user("member@example.test");
    const std::string cookie = sign_in(a);
    const std::string c = "korvane_session=" + cookie;
    auto me_r = call(verb::get, "/auth/me", {}, {{"Cookie", c}});
    ASSERT_EQ(me_r.status, 200);
    EXPECT_EQ(json::parse(me_r.body)["user"]["email"], a.email);
    auto st = json::parse(call(verb::get, "/auth/status", {}, {{"Cookie", c}}).body);
    EXPECT_EQ(st["bootstrapped"], true);
    EXPECT_EQ(st["user"], json::parse(me_r.body)["user"]);
    EXPECT_EQ(st["action_capabilities"], (json{"services.use", "tools.run"}));
    EXPECT_FALSE(st["capabilities"].empty());

    const std::string pat = make_pat(cookie, json::array());
    auto scoped = json::parse(call(verb::get, "/auth/status", {}, {{"Authorization", "Bearer " + pat}}).body);
    EXPECT_EQ(scoped["action_capabilities"], json::array());
    EXPECT_EQ(scoped["capabilities"], st["capabilities"]);

    auto out = call(verb::post, "/auth/logout", {}, {{"Cookie", c}});
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.header(field::set_cookie), "korvane_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(call(verb::get, "/auth/me", {}, {{"Cookie", c}}).status, 401);
    auto again = call(verb::post, "/auth/logout", {}, {{"Cookie", c}});
    EXPECT_EQ(again.status, 204);
    EXPECT_EQ(again.header(field::set_cookie), "korvane_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
    // Only the signed-in logout is audited; a token caller's logout is audited but ends no session.
    EXPECT_EQ(call(verb::post, "/auth/logout", {}, {{"Authorization", "Bearer " + pat}}).status, 204);
    EXPECT_EQ(call(verb::get, "/auth/me", {}, {{"Authorization", "Bearer " + pat}}).status, 200);
    auto audit = state_->platform_db->list_audit(std::string("auth.logout"), 100);
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->size(), 2u);
}

TEST_F(AuthServer, PersonalAccessTokensCreateListRevoke) {
    Account a = add_user("tok@example.test");
    const std::string c = "korvane_session=" + sign_in(a);
    auto create = [&](json b) { return call(verb::post, "/auth/tokens", b.dump(), {{"Cookie", c}}); };

    auto r = create({{"name", "  ci  "}, {"scopes", {"tools.run", "services.use", "tools.run"}}, {"expires_in_days", 30}});
    ASSERT_EQ(r.status, 201) << r.body;
    auto made = json::parse(r.body);
    EXPECT_TRUE(r.body.starts_with("{\"token\":")) << r.body;
    EXPECT_TRUE(std::regex_match(made["token"].get<std::string>(), std::regex("kr_pat_[A-Za-z0-9_-]{43}")));
    EXPECT_EQ(made["name"], "ci");
    EXPECT_EQ(made["scopes"], (json{"services.use", "tools.run"}));
    EXPECT_FALSE(made.contains("last_used_at"));
    const auto created = *platform::time::parse_rfc3339(made["created_at"].get<std::string>());
    const auto expires = *platform::time::parse_rfc3339(made["expires_at"].get<std::string>());
    // Thirty days after the request; the store stamps created_at a moment later.
    EXPECT_NEAR(std::chrono::duration<double>(expires - created).count(), 2'592'000.0, 1.0);

    EXPECT_FALSE(json::parse(create({{"name", "forever"}, {"expires_in_days", -5}}).body).contains("expires_at"));
    struct Bad {
        json body;
        std::string message;
    };
    for (const auto& b : std::vector<Bad>{
             {{{"name", "   "}}, "token name is required"},
             {{{"name", "x"}, {"scopes", {"users.manage", "datasets.view"}}}, "scope 'datasets.view' is not a capability you can grant"},
             {{{"name", "x"}, {"scopes", {"menu.data"}}}, "scope 'menu.data' is not a capability you can grant"},
         }) {
        auto f = create(b.body);
        EXPECT_EQ(f.status, 400) << b.body.dump();
        EXPECT_EQ(json::parse(f.body), error_body("invalid_argument", b.message));
    }
    auto too_long = create({{"name", "x"}, {"expires_in_days", 36'501}});
    EXPECT_EQ(too_long.status, 400) << too_long.body;

    auto list = json::parse(call(verb::get, "/auth/tokens", {}, {{"Cookie", c}}).body)["tokens"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "forever");  // newest first
    const std::string pat = made["token"];
    const std::string bearer = "Bearer " + pat;

    // Served from the cache after the first use; the revocation still holds at once.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(call(verb::get, "/auth/me", {}, {{"Authorization", bearer}}).status, 200);
    const std::string id = std::to_string(made["id"].get<std::int64_t>());
    EXPECT_EQ(call(verb::delete_, "/auth/tokens/" + id, {}, {{"Cookie", c}}).status, 204);
    EXPECT_EQ(call(verb::get, "/auth/me", {}, {{"Authorization", bearer}}).status, 401);
    auto again = call(verb::delete_, "/auth/tokens/" + id, {}, {{"Cookie", c}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json::parse(again.body), error_body("not_found", "no such token"));
    EXPECT_EQ(call(verb::delete_, "/auth/tokens/abc", {}, {{"Cookie", c}}).status, 400);
    EXPECT_EQ(json::parse(call(verb::get, "/auth/tokens", {}, {{"Cookie", c}}).body)["tokens"].size(), 1u);
}

TEST_F(AuthServer, CachedTokenFollowsStoreChangesMadeElsewhere) {
    Account a = add_user("cache@example.test", true);
    const std::string pat = make_pat(sign_in(a), {"datasets.view"});
    const std::string bearer = "Bearer " + pat;
    ASSERT_EQ(json::parse(call(verb::get, "/auth/me", {}, {{"Authorization", bearer}}).body)["user"]["is_admin"], true);
    // A change of the owner outside any handler is seen by the next request.
    identity::UserPatch patch;
    patch.display_name = "Renamed";
    ASSERT_TRUE(state_->platform_db->update_user(a.id, patch));
    EXPECT_EQ(json::parse(call(verb::get, "/auth/me", {}, {{"Authorization", bearer}}).body)["user"]["display_name"],
              "Renamed");
    auto tokens = state_->platform_db->list_api_tokens(a.id);
    ASSERT_TRUE(tokens && tokens->size() == 1u);
    ASSERT_TRUE(state_->platform_db->revoke_api_token(a.id, tokens->front().id));
    EXPECT_EQ(call(verb::get, "/auth/me", {}, {{"Authorization", bearer}}).status, 401);
}

TEST_F(AuthServer, SessionsListAndRevoke) {
    Account a = add_user("sess@example.test");
    Account b = add_user("other-sess@example.test");
    const std::string first = sign_in(a);
    const std::string second = sign_in(a);
    const std::string theirs = sign_in(b);
    const std::string c = "korvane_session=" + second;
    auto list = json::parse(call(verb::get, "/auth/sessions", {}, {{"Cookie", c}, {"User-Agent", "probe/1"}}).body)["sessions"];
    ASSERT_EQ(list.size(), 2u);
    int current = 0;
    for (const auto& s : list) {
        EXPECT_EQ(s["id"].get<std::string>().size(), 64u);
        EXPECT_EQ(s["ip"], "127.0.0.1");
        if (s["current"] == true) {
            ++current;
            EXPECT_EQ(s["id"], creds::hash_token(second));
        }
    }
    EXPECT_EQ(current, 1);
    const std::string pat = make_pat(second);
    const auto by_pat = json::parse(call(verb::get, "/auth/sessions", {}, {{"Authorization", "Bearer " + pat}}).body);
    for (const auto& s : by_pat["sessions"]) {
        EXPECT_EQ(s["current"], false);
    }
    auto foreign = call(verb::delete_, "/auth/sessions/" + creds::hash_token(theirs), {}, {{"Cookie", c}});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(json::parse(foreign.body), error_body("not_found", "no such session"));
    EXPECT_EQ(call(verb::delete_, "/auth/sessions/" + creds::hash_token(first), {}, {{"Cookie", c}}).status, 204);
    EXPECT_EQ(call(verb::get, "/auth/me", {}, {{"Cookie", "korvane_session=" + first}}).status, 401);
    EXPECT_EQ(call(verb::get, "/auth/me", {}, {{"Cookie", "korvane_session=" + theirs}}).status, 200);
}

TEST_F(AuthServer, LegacyTokenEchoesOnlySameOriginCredentials) {
    Account a = add_user("legacy@example.test");
    const std::string cookie = sign_in(a);
    const std::string c = "korvane_session=" + cookie;
    auto r = call(verb::get, "/auth/token", {}, {{"Cookie", c}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["Deprecation"], "true");
    EXPECT_EQ(r.headers["Link"], "</api/v1/auth/tokens>; rel=\"successor-version\"");
    EXPECT_EQ(json::parse(r.body)["token"], cookie);
    EXPECT_TRUE(r.headers[field::access_control_allow_origin].empty());

    const std::string pat = make_pat(cookie);
    EXPECT_EQ(json::parse(call(verb::get, "/auth/token", {}, {{"Authorization", "Bearer " + pat}}).body)["token"], pat);
    EXPECT_EQ(call(verb::get, "/auth/token", {}, {{"Cookie", c}, {"Origin", "https://evil.test"}}).status, 403);
    EXPECT_EQ(call(verb::get, "/auth/token", {}, {{"Cookie", c}, {"Sec-Fetch-Site", "cross-site"}}).status, 403);
    EXPECT_EQ(call(verb::get, "/auth/token", {}, {{"Cookie", c}, {"Origin", "http://127.0.0.1:3000"}}).status, 200);
    auto anon = call(verb::get, "/auth/token");
    EXPECT_EQ(json::parse(anon.body), error_body("unauthenticated", "not signed in"));

    Account t = add_user("legacy-temp@example.test", false, true);
    auto gated = call(verb::get, "/auth/token", {}, {{"Cookie", "korvane_session=" + sign_in(t)}});
    EXPECT_EQ(json::parse(gated.body),
              error_body("password_change_required", "replace the temporary password before requesting a bearer token"));

    state_->settings.disable_legacy_auth_token = true;
    auto gone = call(verb::get, "/auth/token");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(json::parse(gone.body),
              error_body("gone", "GET /auth/token has been retired; create a scoped personal access token at POST /auth/tokens"));
}

TEST_F(AuthServer, NoAuthFormRunsAsBuiltinUserAndRefusesCrossSiteWrites) {
    start(false);
    const json builtin = json::parse(call(verb::get, "/auth/me").body)["user"];
    EXPECT_EQ(builtin["email"], "builtin@korvane.invalid");
    EXPECT_EQ(json::parse(call(verb::get, "/auth/me", {}, {{"Authorization", "Bearer kr_pat_bad"}}).body)["user"], builtin);
    auto st = json::parse(call(verb::get, "/auth/status").body);
    EXPECT_EQ(st["auth_disabled"], true);
    EXPECT_EQ(st["service_kiosk_mode"], true);
    EXPECT_EQ(call(verb::post, "/things").status, 200);
    const json cross = error_body("forbidden", "cross-site request blocked: Origin does not match the request host");
    for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"Origin", "https://evil.test"}},
             {{"Origin", "https://evil.test"}, {"Authorization", "Bearer anything"}},
             {{"Sec-Fetch-Site", "cross-site"}},
         }) {
        http::bhttp::fields f;
        for (const auto& [k, v] : headers) f.insert(k, v);
        auto r = http::testing::fetch(server_->port, verb::post, "/api/v1/things", {}, f);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json::parse(r.body), cross);
    }
}

TEST_F(AuthServer, CapabilityChecks) {
    Account admin = add_user("cap-admin@example.test", true);
    Account member = add_user("cap-member@example.test");
    auto db = state_->platform_db;
    const identity::User admin_user = **db->user_by_id(admin.id);
    const identity::User member_user = **db->user_by_id(member.id);
    auto require = [&](CurrentUser c, std::string key) { return rt().block_on(require_capability(state_, c, key)); };
    auto grant = [&](CurrentUser c, std::vector<std::string> keys) {
        return rt().block_on(ensure_grantable_capabilities(state_, c, keys));
    };
    auto message = [](const std::optional<ApiError>& e) { return e ? e->message() : std::string("allowed"); };

    const CurrentUser admin_session{admin_user, "h", std::nullopt};
    const CurrentUser admin_pat{admin_user, "", std::vector<std::string>{"datasets.view"}};
    const CurrentUser member_session{member_user, "h", std::nullopt};
    const CurrentUser member_pat{member_user, "", std::vector<std::string>{"datasets.view", "services.use"}};
    const CurrentUser empty_scopes{admin_user, "", std::vector<std::string>{}};
    EXPECT_EQ(message(require(admin_session, "roles.manage")), "allowed");
    EXPECT_EQ(message(require(admin_pat, "roles.manage")), "token is not scoped for capability: roles.manage");
    EXPECT_EQ(message(require(admin_pat, "datasets.view")), "allowed");
    EXPECT_EQ(message(require(empty_scopes, "services.use")), "token is not scoped for capability: services.use");
    EXPECT_EQ(message(require(member_session, "services.use")), "allowed");
    EXPECT_EQ(message(require(member_session, "datasets.view")), "missing capability: datasets.view");
    EXPECT_EQ(message(require(member_pat, "datasets.view")), "missing capability: datasets.view");
    EXPECT_EQ(message(require(member_session, "DATASETS.VIEW")), "missing capability: DATASETS.VIEW");
    EXPECT_EQ(require(member_session, "datasets.view")->kind(), ApiError::Kind::Forbidden);

    EXPECT_EQ(message(grant(admin_pat, {"platform.admin"})), "allowed");
    EXPECT_EQ(message(grant(member_session, {"menu.data", "not.a.key", "services.use", "tools.run"})), "allowed");
    EXPECT_EQ(message(grant(member_session, {"services.use", "datasets.export", "datasets.delete"})),
              "cannot grant a capability you do not hold: datasets.export");
    EXPECT_EQ(action_capability_keys().size(), 33u);
    EXPECT_TRUE(std::is_sorted(action_capability_keys().begin(), action_capability_keys().end()));
}

}  // namespace
}  // namespace korvane::api::handlers::auth
