// Registration, password reset, the temporary-password change and role management through a real
// server on 127.0.0.1 over a real identity store in a temporary directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "platform/http/test_support.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/auth/delegation.hpp"
#include "services/api/auth/master_key.hpp"
#include "services/api/auth/rate_limit.hpp"
#include "services/api/handlers/auth/auth_routes.hpp"
#include "services/api/handlers/auth/caller.hpp"
#include "services/api/handlers/auth/flows.hpp"
#include "services/api/handlers/auth/guards.hpp"
#include "services/api/identity/admin_records.hpp"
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
using nlohmann::json;

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string password;
};

class Flows : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = identity::PlatformDb::open(dir_.file("platform.db"));
        ASSERT_TRUE(db) << db.error().chain_text();
        ASSERT_TRUE(db->seed_capabilities_and_roles());
        state_ = std::make_shared<ApiState>();
        state_->platform_db = std::make_shared<identity::PlatformDb>(std::move(*db));
        state_->login_limiter = std::make_shared<creds::LoginRateLimiter>();
        state_->reset_request_limiter = std::make_shared<creds::LoginRateLimiter>();
        state_->reset_confirm_limiter = std::make_shared<creds::LoginRateLimiter>();
        std::array<std::uint8_t, 32> k{};
        k.fill(9);
        state_->master_key = std::make_shared<const creds::MasterKey>(k);
        state_->delegation_key = creds::new_delegation_key();
        server_ = std::make_unique<http::testing::TestServer>(router());
    }

    http::Router router() {
        http::Router pub;
        pub.post("/auth/login", login(state_));
        pub.get("/auth/me", me(state_));
        pub.post("/auth/register", register_user(state_));
        pub.post("/auth/forgot-password", forgot_password(state_));
        pub.post("/auth/reset-password", reset_password(state_));
        http::Router prot;
        prot.post("/auth/change-password", change_required_password(state_));
        prot.post("/auth/tokens", create_token(state_));
        prot.get("/auth/sessions", list_sessions(state_));
        prot.get("/capabilities", list_capabilities(state_));
        prot.get("/roles", list_roles(state_));
        prot.post("/roles", create_role(state_));
        prot.patch("/roles/{id}", update_role(state_));
        prot.del("/roles/{id}", delete_role(state_));
        prot.layer(password_change_gate());
        prot.layer(require_authenticated());
        prot.layer(same_origin_guard(state_));
        pub.merge(std::move(prot));
        http::Router root;
        root.nest("/api/v1", std::move(pub));
        root.layer(resolve_caller(state_));
        return root;
    }

    identity::PlatformDb& db() { return *state_->platform_db; }

    Account add_user(std::string email, bool admin = false, bool must_change = false) {
        Account a{0, std::move(email), "correct horse " + std::to_string(++seq_)};
        identity::NewUser u;
        u.email = a.email;
        u.password_hash = *identity::hash_password(a.password);
        u.is_admin = admin;
        u.must_change_password = must_change;
        auto made = db().create_user(u);
        EXPECT_TRUE(made) << made.error().chain_text();
        a.id = made ? made->id : 0;
        return a;
    }

    ClientReply call(verb m, std::string_view path, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::bhttp::fields f;
        for (const auto& [k, v] : headers) f.insert(k, v);
        if (!body.empty()) f.set(field::content_type, "application/json");
        return http::testing::fetch(server_->port, m, "/api/v1" + std::string(path), std::move(body), f);
    }

    static std::string cookie_value(const ClientReply& r) {
        std::string c = r.header(field::set_cookie);
        auto start = c.find('=') + 1;
        return c.substr(start, c.find(';') - start);
    }
    std::pair<std::string, std::string> session_of(const Account& a) {
        json b = {{"email", a.email}, {"password", a.password}};
        auto r = call(verb::post, "/auth/login", b.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return {"Cookie", "korvane_session=" + cookie_value(r)};
    }

    static std::string message(const ClientReply& r) {
        auto j = json::parse(r.body, nullptr, false);
        if (j.is_object() && j.contains("error")) return j["error"].value("message", r.body);
        return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : r.body;
    }

    std::vector<identity::AuditEvent> audit(std::string prefix) {
        auto a = db().list_audit(prefix, 100);
        EXPECT_TRUE(a);
        return a ? *a : std::vector<identity::AuditEvent>{};
    }

    identity::testing::TempDir dir_;
    std::shared_ptr<ApiState> state_;
    std::unique_ptr<http::testing::TestServer> server_;
    int seq_ = 0;
};

// ---- Registration ----

TEST_F(Flows, TheFirstRegistrationBootstrapsAnAdministratorAndOnlyTheFirst) {
    // Every data root holds the built-in account; it is nobody's and does not end the bootstrap.
    ASSERT_TRUE(db().ensure_builtin_user(builtin_user_email, "Default"));
    auto first = call(verb::post, "/auth/register",
                      R"({"email":"  Root@Example.com ","password":"  spaced  ","display_name":"   "})");
    ASSERT_EQ(first.status, 201u) << first.body;
    auto body = json::parse(first.body);
    EXPECT_TRUE(body["bootstrap"].get<bool>());
    EXPECT_TRUE(body["user"]["is_admin"].get<bool>());
    EXPECT_EQ(body["user"]["email"], "Root@Example.com");
    EXPECT_FALSE(body["user"].contains("display_name"));
    ASSERT_TRUE(first.header(field::set_cookie).starts_with("korvane_session="));
    const std::int64_t root_id = body["user"]["id"];
    auto entries = audit("auth.register");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].actor_user_id, root_id);
    // The password keeps its spaces.
    auto login_ok = call(verb::post, "/auth/login", R"({"email":"root@example.com","password":"  spaced  "})");
    EXPECT_EQ(login_ok.status, 200u);

    auto anon = call(verb::post, "/auth/register", R"({"email":"b@example.com","password":"12345678"})");
    EXPECT_EQ(anon.status, 401u);
    EXPECT_EQ(message(anon), "authentication required to register users");

    std::pair<std::string, std::string> admin_cookie{"Cookie", "korvane_session=" + cookie_value(first)};
    auto member = call(verb::post, "/auth/register", R"({"email":"m@example.com","password":"12345678"})",
                       {admin_cookie});
    ASSERT_EQ(member.status, 201u) << member.body;
    auto mb = json::parse(member.body);
    EXPECT_FALSE(mb["bootstrap"].get<bool>());
    EXPECT_FALSE(mb["user"]["is_admin"].get<bool>());
    EXPECT_TRUE(member.header(field::set_cookie).empty());
    auto roles = db().roles_of_user(mb["user"]["id"].get<std::int64_t>());
    ASSERT_TRUE(roles);
    ASSERT_EQ(roles->size(), 1u);
    EXPECT_EQ((*roles)[0].name, "member");

    Account m{mb["user"]["id"], "m@example.com", "12345678"};
    auto by_member = call(verb::post, "/auth/register", R"({"email":"c@example.com","password":"12345678"})",
                          {session_of(m)});
    EXPECT_EQ(by_member.status, 403u);
    EXPECT_EQ(message(by_member), "only admins can register new users");
}

TEST_F(Flows, RegistrationRefusesBadInputBeforeLookingAtTheCaller) {
    add_user("taken@example.com", true);
    struct Case {
        std::string body;
        unsigned status;
        std::string message;
    } cases[] = {
        {R"({"email":"not an address","password":"12345678"})", 400, "invalid email"},
        {R"({"email":"x@example.com","password":"1234567"})", 400, "password must be at least 8 characters"},
        {R"({"email":"x@example.com","password":")" + std::string(1025, 'p') + R"("})", 400, "password is too long"},
        {R"({"email":"x@example.com","password":"12345678"})", 401, "authentication required to register users"},
    };
    for (const auto& c : cases) {
        auto r = call(verb::post, "/auth/register", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
        EXPECT_EQ(message(r), c.message);
    }
    Account admin{0, "taken@example.com", ""};
    auto admin_session = session_of(add_user("boss@example.com", true));
    auto dup = call(verb::post, "/auth/register", R"({"email":"TAKEN@example.com","password":"12345678"})",
                    {admin_session});
    EXPECT_EQ(dup.status, 409u);
    EXPECT_EQ(message(dup), "email already in use");
    auto multibyte = call(verb::post, "/auth/register",
                          R"({"email":"u@example.com","password":"\u00e4\u00e4\u00e4\u00e4"})", {admin_session});
    EXPECT_EQ(multibyte.status, 201u) << "four two-byte characters are eight bytes";
}

TEST_F(Flows, ConcurrentRegistrationsOnAnEmptyStoreMakeOneAdministrator) {
    constexpr int n = 6;
    std::vector<std::future<ClientReply>> replies;
    for (int i = 0; i < n; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            return call(verb::post, "/auth/register",
                        json{{"email", "u" + std::to_string(i) + "@example.com"}, {"password", "12345678"}}.dump());
        }));
    }
    int created = 0, refused = 0;
    for (auto& f : replies) {
        auto r = f.get();
        if (r.status == 201) {
            ++created;
            EXPECT_TRUE(json::parse(r.body)["bootstrap"].get<bool>());
        } else {
            EXPECT_EQ(r.status, 401u) << r.body;
            ++refused;
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, n - 1);
    EXPECT_EQ(*db().count_users(), 1);
    EXPECT_EQ(*db().count_users(builtin_user_email), 1);
}

// ---- Password reset ----

struct OutboxRow {
    std::int64_t id = 0;
    std::string status;
    std::string recipient;
    std::vector<std::uint8_t> payload;
    std::string last_error;
};

class ResetFlows : public Flows {
protected:
    std::vector<OutboxRow> outbox(std::int64_t user_id) {
        auto c = platform::sqlite::Connection::open(dir_.file("platform.db"));
        EXPECT_TRUE(c);
        auto st = c->prepare("SELECT id, status, recipient, payload_secret, last_error FROM mail_outbox "
                             "WHERE kind='password_reset' AND user_id=?1 ORDER BY id");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, user_id));
        std::vector<OutboxRow> rows;
        while (*st->step()) rows.push_back({st->int64(0), st->text(1), st->text(2), st->blob(3), st->text(4)});
        return rows;
    }
    // The raw token the queued mail would carry, read back the way the outbox worker opens it.
    std::string raw_token_of(const OutboxRow& row, std::int64_t user_id) {
        auto plain = state_->master_key->open(
            std::string_view(reinterpret_cast<const char*>(row.payload.data()), row.payload.size()),
            identity::outbox_payload_associated_data("password_reset", user_id));
        EXPECT_TRUE(plain) << (plain ? "" : plain.error().message());
        if (!plain) return {};
        EXPECT_TRUE(plain->starts_with("{\"recipient\":")) << "members in declaration order";
        auto j = json::parse(*plain);
        EXPECT_EQ(j["recipient"], row.recipient);
        return j["raw_token"];
    }
};

TEST_F(ResetFlows, ResetEndToEndThroughTheOutboxRow) {
    Account u = add_user("reset.me@example.com");
    auto other_session = session_of(u);
    auto pat = call(verb::post, "/auth/tokens", R"({"name":"ci"})", {other_session});
    ASSERT_EQ(pat.status, 201u) << pat.body;
    const std::string pat_token = json::parse(pat.body)["token"];

    const auto t0 = std::chrono::steady_clock::now();
    auto ask = call(verb::post, "/auth/forgot-password", R"({"email":"  RESET.me@Example.com "})");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    ASSERT_EQ(ask.status, 200u) << ask.body;
    EXPECT_EQ(message(ask), "If an account with that email exists, a password reset link has been sent.");
    auto rows = outbox(u.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "queued");
    EXPECT_EQ(rows[0].recipient, "reset.me@example.com");
    const std::string token = raw_token_of(rows[0], u.id);
    ASSERT_EQ(token.size(), 43u);
    auto requested = audit("password.reset.requested");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ((*requested[0].detail)["outbox_id"], rows[0].id);
    EXPECT_EQ(requested[0].detail->dump().find(token), std::string::npos) << "the raw token never reaches the audit log";

    // A second request queues a second live token.
    ASSERT_EQ(call(verb::post, "/auth/forgot-password", R"({"email":"reset.me@example.com"})").status, 200u);
    ASSERT_EQ(outbox(u.id).size(), 2u);
    const std::string sibling = raw_token_of(outbox(u.id)[1], u.id);

    auto done = call(verb::post, "/auth/reset-password",
                     json{{"token", "  " + token + "\n"}, {"new_password", "brand new password"}}.dump());
    ASSERT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(message(done), "Your password has been reset. Please sign in with your new password.");

    EXPECT_EQ(call(verb::post, "/auth/login", json{{"email", u.email}, {"password", "brand new password"}}.dump()).status,
              200u);
    EXPECT_EQ(call(verb::post, "/auth/login", json{{"email", u.email}, {"password", u.password}}.dump()).status, 401u);
    EXPECT_EQ(call(verb::get, "/auth/sessions", {}, {other_session}).status, 401u) << "sessions end with the reset";
    EXPECT_EQ(call(verb::get, "/auth/sessions", {}, {{"Authorization", "Bearer " + pat_token}}).status, 401u)
        << "personal access tokens are revoked";
    for (const auto& row : outbox(u.id)) {
        EXPECT_EQ(row.status, "dead");
        EXPECT_TRUE(row.payload.empty());
        EXPECT_EQ(row.last_error, "password was reset; delivery cancelled");
    }
    for (const std::string& spent : {token, sibling}) {
        auto again = call(verb::post, "/auth/reset-password",
                          json{{"token", spent}, {"new_password", "another password"}}.dump());
        EXPECT_EQ(again.status, 400u);
        EXPECT_EQ(message(again), "invalid or expired reset token");
    }
    EXPECT_EQ(audit("password.reset.completed").size(), 1u);
    EXPECT_EQ(audit("password.reset.failed").size(), 2u);
}

TEST_F(ResetFlows, EveryRequestAnswersTheSameWhateverTheAccount) {
    Account u = add_user("known@example.com");
    const std::string long_address = std::string(130, 'x') + "@example.com";
    for (std::string email : {std::string("nobody@example.com"), long_address, std::string("known@example.com")}) {
        auto r = call(verb::post, "/auth/forgot-password", json{{"email", email}}.dump());
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(message(r), "If an account with that email exists, a password reset link has been sent.");
    }
    auto entries = audit("password.reset.requested");
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> targets;
    for (const auto& e : entries) targets.insert(e.resource.value_or(""));
    EXPECT_TRUE(targets.contains("email:nobody@example.com"));
    EXPECT_TRUE(targets.contains("email:" + long_address.substr(0, 120)));
    EXPECT_TRUE(targets.contains("user:" + std::to_string(u.id)));

    // Without a master key nothing can be sealed, so nothing is queued.
    state_->master_key.reset();
    ASSERT_EQ(call(verb::post, "/auth/forgot-password", R"({"email":"known@example.com"})").status, 200u);
    EXPECT_EQ(outbox(u.id).size(), 1u);
    auto last = audit("password.reset.requested");
    bool saw_reason = false;
    for (const auto& e : last) {
        saw_reason |= e.detail && e.detail->value("reason", "") == "secrets_at_rest_unavailable";
    }
    EXPECT_TRUE(saw_reason);
}

TEST_F(ResetFlows, LimitersCountAttemptsAndThePolicyRefusalIsNotOne) {
    for (int i = 0; i < 10; ++i) {
        auto r = call(verb::post, "/auth/forgot-password", json{{"email", i % 2 ? "   " : ""}}.dump());
        ASSERT_EQ(r.status, 200u) << i;
    }
    auto limited = call(verb::post, "/auth/forgot-password", R"({"email":" "})");
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(message(limited), "too many password reset requests; please wait a few minutes");

    for (int i = 0; i < 12; ++i) {
        auto r = call(verb::post, "/auth/reset-password", R"({"token":"wrong","new_password":"short"})");
        ASSERT_EQ(r.status, 400u) << "policy refusals are not attempts";
        EXPECT_EQ(message(r), "password must be at least 8 characters");
    }
    for (int i = 0; i < 10; ++i) {
        auto r = call(verb::post, "/auth/reset-password", R"({"token":"wrong","new_password":"long enough"})");
        ASSERT_EQ(r.status, 400u) << i;
    }
    auto r = call(verb::post, "/auth/reset-password", R"({"token":" wrong ","new_password":"long enough"})");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(message(r), "too many failed password reset attempts; please wait a few minutes");
}

TEST_F(ResetFlows, NoFreeVerificationPermitIsRefusedAtOnce) {
    std::vector<platform::async::SemaphorePermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(*state_->password_verify_permits.try_acquire());
    auto r = call(verb::post, "/auth/reset-password", R"({"token":"t","new_password":"long enough"})");
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(message(r), "password reset verification is busy; please retry in a moment");
}

// ---- Temporary password change ----

TEST_F(Flows, TemporaryPasswordChangeLiftsTheGate) {
    Account u = add_user("temp@example.com", false, true);
    auto session = session_of(u);
    auto second = session_of(u);
    auto gated = call(verb::get, "/auth/sessions", {}, {session});
    EXPECT_EQ(gated.status, 428u) << gated.body;

    auto same = call(verb::post, "/auth/change-password", json{{"new_password", u.password}}.dump(), {session});
    EXPECT_EQ(same.status, 400u);
    EXPECT_EQ(message(same), "new password must differ from the temporary password");
    auto shortpw = call(verb::post, "/auth/change-password", R"({"new_password":"1234567"})", {session});
    EXPECT_EQ(shortpw.status, 400u);
    EXPECT_EQ(message(shortpw), "password must be at least 8 characters");

    auto changed = call(verb::post, "/auth/change-password", R"({"new_password":"my own password"})", {session});
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_FALSE(json::parse(changed.body)["user"]["must_change_password"].get<bool>());
    EXPECT_EQ(call(verb::get, "/auth/sessions", {}, {session}).status, 200u) << "the gate is lifted";
    EXPECT_EQ(call(verb::get, "/auth/sessions", {}, {second}).status, 401u) << "other sessions end";
    EXPECT_EQ(audit("auth.temporary_password.changed").size(), 1u);

    auto again = call(verb::post, "/auth/change-password", R"({"new_password":"yet another one"})", {session});
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(message(again), "password change is not required");
}

TEST_F(Flows, TemporaryPasswordChangeNeedsABrowserSession) {
    Account u = add_user("tok@example.com", false, true);
    const std::string token = creds::new_personal_access_token();
    identity::NewApiToken row{u.id, "t", creds::hash_token(token), {}, std::nullopt};
    ASSERT_TRUE(db().create_api_token(row));

    auto by_token = call(verb::post, "/auth/change-password", R"({"new_password":"my own password"})",
                         {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(by_token.status, 401u) << by_token.body;
    EXPECT_EQ(message(by_token), "a browser login session is required to change a temporary password");

    EXPECT_EQ(call(verb::post, "/auth/change-password", R"({"new_password":"my own password"})", {session_of(u)}).status,
              200u);
    EXPECT_EQ(call(verb::get, "/auth/sessions", {}, {{"Authorization", "Bearer " + token}}).status, 401u)
        << "tokens made under the temporary password are revoked";
}

// ---- Roles ----

TEST_F(Flows, CapabilityCatalogueAndRoleLifecycle) {
    auto admin = session_of(add_user("admin@example.com", true));
    auto caps = call(verb::get, "/capabilities", {}, {admin});
    ASSERT_EQ(caps.status, 200u);
    auto list = json::parse(caps.body)["capabilities"];
    ASSERT_EQ(list.size(), 48u);
    EXPECT_EQ(list.front()["key"], "menu.dashboard");
    EXPECT_EQ(list.back()["key"], "research.publish");

    auto made = call(verb::post, "/roles", R"({"name":"  Analysts  "})", {admin});
    ASSERT_EQ(made.status, 201u) << made.body;
    auto role = json::parse(made.body);
    EXPECT_EQ(role["name"], "Analysts");
    EXPECT_EQ(role["label"], "Analysts");
    EXPECT_FALSE(role["is_system"].get<bool>());
    EXPECT_TRUE(role["capabilities"].empty());
    const std::string id = std::to_string(role["id"].get<std::int64_t>());

    EXPECT_EQ(call(verb::post, "/roles", R"({"name":"analysts"})", {admin}).status, 409u);
    auto blank = call(verb::post, "/roles", R"({"name":"   "})", {admin});
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(message(blank), "role name is required");

    auto picked = call(verb::post, "/roles",
                       R"({"name":"Picked","capabilities":["datasets.view","not.a.key","menu.data","datasets.view"]})",
                       {admin});
    ASSERT_EQ(picked.status, 201u) << picked.body;
    EXPECT_EQ(json::parse(picked.body)["capabilities"], json::parse(R"(["datasets.view","menu.data"])"));

    auto unchanged = call(verb::patch, "/roles/" + id, "{}", {admin});
    ASSERT_EQ(unchanged.status, 200u) << unchanged.body;
    EXPECT_EQ(json::parse(unchanged.body), role);
    auto picked_id = std::to_string(json::parse(picked.body)["id"].get<std::int64_t>());
    auto emptied = call(verb::patch, "/roles/" + picked_id, R"({"capabilities":[]})", {admin});
    EXPECT_TRUE(json::parse(emptied.body)["capabilities"].empty());
    EXPECT_EQ(call(verb::patch, "/roles/999999", "{}", {admin}).status, 404u);

    auto roles = json::parse(call(verb::get, "/roles", {}, {admin}).body)["roles"];
    std::string system_id;
    for (const auto& r : roles) {
        if (r["is_system"].get<bool>()) system_id = std::to_string(r["id"].get<std::int64_t>());
    }
    ASSERT_FALSE(system_id.empty());
    auto sys = call(verb::delete_, "/roles/" + system_id, {}, {admin});
    EXPECT_EQ(sys.status, 409u);
    EXPECT_EQ(message(sys), "cannot delete a system role");
    EXPECT_EQ(call(verb::delete_, "/roles/" + id, {}, {admin}).status, 204u);
    auto gone = call(verb::delete_, "/roles/" + id, {}, {admin});
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(message(gone), "no such role");
}

TEST_F(Flows, RoleManagersCannotGrantKeysTheyLack) {
    identity::NewRole managers{.name = "managers", .label = "Managers",
                               .capabilities = {"roles.manage", "datasets.view"}};
    auto role = db().create_role(managers);
    ASSERT_TRUE(role) << role.error().chain_text();
    Account m = add_user("manager@example.com");
    ASSERT_EQ(*db().assign_role(m.id, role->id), identity::RoleAssignOutcome::Assigned);
    auto session = session_of(m);

    auto beyond = call(verb::post, "/roles", R"({"name":"Escalate","capabilities":["datasets.view","users.manage"]})",
                       {session});
    EXPECT_EQ(beyond.status, 403u) << beyond.body;
    EXPECT_EQ(message(beyond), "cannot grant a capability you do not hold: users.manage");
    auto blank_and_beyond = call(verb::post, "/roles", R"({"name":"   ","capabilities":["users.manage"]})", {session});
    EXPECT_EQ(blank_and_beyond.status, 403u) << "the grant refusal comes before the name check";

    auto within = call(verb::post, "/roles", R"({"name":"Viewers","capabilities":["datasets.view","menu.data"]})",
                       {session});
    ASSERT_EQ(within.status, 201u) << within.body;
    auto id = std::to_string(json::parse(within.body)["id"].get<std::int64_t>());
    auto patch = call(verb::patch, "/roles/" + id, R"({"capabilities":["users.manage"]})", {session});
    EXPECT_EQ(patch.status, 403u);
    auto kept = db().role_capabilities(json::parse(within.body)["id"].get<std::int64_t>());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<std::string>{"datasets.view", "menu.data"})) << "a refused write changes nothing";

    auto plain = session_of(add_user("plain@example.com"));
    EXPECT_EQ(call(verb::get, "/capabilities", {}, {plain}).status, 403u);
    EXPECT_EQ(call(verb::delete_, "/roles/" + id, {}, {plain}).status, 403u);
    EXPECT_EQ(call(verb::get, "/roles", {}).status, 401u);
}

}  // namespace
}  // namespace korvane::api::handlers::auth
