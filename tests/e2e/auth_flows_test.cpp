// Registration, password reset through the outbox row, the temporary-password change and role grants
// through the real executable on a temporary data root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>

#include "platform/sqlite/sqlite.hpp"
#include "server_process.hpp"
#include "services/api/auth/master_key.hpp"
#include "services/api/identity/admin_records.hpp"

namespace korvane::e2e {
namespace {

using nlohmann::json;

const std::string key_hex = std::string(64, 'a');

class AuthFlowsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        RunOptions o;
        o.cwd = dir_.path();
        o.env["KORVANE_NO_AUTH"] = std::nullopt;
        o.env["KORVANE_API_BIND"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY_FILE"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY"] = key_hex;
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"api", "--bind", "127.0.0.1:0"}, o);
        port_ = server_->wait_listening();
        ASSERT_NE(port_, 0) << server_->err();
    }

    HttpReply post(const std::string& path, const json& body, std::vector<std::pair<std::string, std::string>> h = {}) {
        h.emplace_back("Content-Type", "application/json");
        return http_request(port_, "POST", "/api/v1" + path, h, body.dump());
    }
    HttpReply request(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> h = {}, const std::string& body = {}) {
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return http_request(port_, method, "/api/v1" + path, h, body);
    }
    static std::pair<std::string, std::string> cookie_of(const HttpReply& r) {
        auto c = r.headers.at("set-cookie");
        return {"Cookie", c.substr(0, c.find(';'))};
    }
    std::pair<std::string, std::string> sign_in(const std::string& email, const std::string& password) {
        auto r = post("/auth/login", {{"email", email}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.body;
        return cookie_of(r);
    }
    static std::string message(const HttpReply& r) {
        auto j = json::parse(r.body, nullptr, false);
        if (j.is_object() && j.contains("error")) return j["error"].value("message", "");
        return j.is_object() ? j.value("message", "") : "";
    }
    platform::sqlite::Connection store() {
        auto c = platform::sqlite::Connection::open(dir_.path() + "/.korvane/platform.db");
        EXPECT_TRUE(c) << c.error().chain_text();
        return std::move(*c);
    }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
};

TEST_F(AuthFlowsE2e, RegisterResetChangeAndGrant) {
    // The first registration bootstraps the administrator, and only the first.
    auto first = post("/auth/register", {{"email", "admin@example.com"}, {"password", "admin password"}});
    ASSERT_EQ(first.status, 201) << first.body;
    EXPECT_TRUE(json::parse(first.body)["bootstrap"].get<bool>());
    auto admin = cookie_of(first);
    auto again = post("/auth/register", {{"email", "other@example.com"}, {"password", "other password"}});
    EXPECT_EQ(again.status, 401);
    auto member = post("/auth/register", {{"email", "member@example.com"}, {"password", "member password"}}, {admin});
    ASSERT_EQ(member.status, 201) << member.body;
    EXPECT_FALSE(json::parse(member.body)["user"]["is_admin"].get<bool>());
    EXPECT_EQ(member.headers.count("set-cookie"), 0u);
    const std::int64_t member_id = json::parse(member.body)["user"]["id"];

    // Password reset through the queued mail's sealed payload.
    ASSERT_EQ(post("/auth/forgot-password", {{"email", " Member@Example.com"}}).status, 200);
    std::string raw_token;
    {
        auto c = store();
        auto st = c.prepare("SELECT payload_secret FROM mail_outbox WHERE kind='password_reset' AND user_id=?1");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, member_id));
        ASSERT_TRUE(*st->step());
        auto blob = st->blob(0);
        std::array<std::uint8_t, 32> k{};
        k.fill(0xaa);
        api::auth::MasterKey key(k);
        auto plain = key.open(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                              api::identity::outbox_payload_associated_data("password_reset", member_id));
        ASSERT_TRUE(plain) << plain.error().message();
        raw_token = json::parse(*plain)["raw_token"];
    }
    auto reset = post("/auth/reset-password", {{"token", raw_token}, {"new_password", "reset password"}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(post("/auth/login", {{"email", "member@example.com"}, {"password", "member password"}}).status, 401);
    auto member_session = sign_in("member@example.com", "reset password");

    // A temporary password gates every protected request until it is changed.
    {
        auto c = store();
        ASSERT_TRUE(c.exec("UPDATE users SET must_change_password=1 WHERE id=?1", member_id));
    }
    auto temp_session = sign_in("member@example.com", "reset password");
    EXPECT_EQ(request("GET", "/auth/sessions", {temp_session}).status, 428);
    auto changed = post("/auth/change-password", {{"new_password", "chosen password"}}, {temp_session});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(request("GET", "/auth/sessions", {temp_session}).status, 200);

    // A holder of roles.manage cannot grant an action key it lacks.
    auto role = post("/roles", {{"name", "Managers"}, {"capabilities", {"roles.manage", "datasets.view"}}}, {admin});
    ASSERT_EQ(role.status, 201) << role.body;
    // The administration answer writes a missing description as null; the signed-in user's
    // own role list leaves it out.
    ASSERT_TRUE(json::parse(role.body).contains("description"));
    EXPECT_TRUE(json::parse(role.body)["description"].is_null());
    {
        auto c = store();
        ASSERT_TRUE(c.exec("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)",
                           member_id, json::parse(role.body)["id"].get<std::int64_t>()));
    }
    {
        auto me = request("GET", "/auth/status", {temp_session});
        ASSERT_EQ(me.status, 200) << me.body;
        bool seen = false;
        const json status = json::parse(me.body);
        for (const auto& r : status["roles"]) {
            if (r["name"] != "Managers") continue;
            seen = true;
            EXPECT_FALSE(r.contains("description")) << r.dump();
        }
        EXPECT_TRUE(seen) << me.body;
    }
    auto refused = post("/roles", {{"name", "Escalate"}, {"capabilities", {"users.manage"}}}, {temp_session});
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(message(refused), "cannot grant a capability you do not hold: users.manage");
    auto allowed = post("/roles", {{"name", "Viewers"}, {"capabilities", {"datasets.view"}}}, {temp_session});
    EXPECT_EQ(allowed.status, 201) << allowed.body;
    auto caps = request("GET", "/capabilities", {temp_session});
    ASSERT_EQ(caps.status, 200);
    EXPECT_EQ(json::parse(caps.body)["capabilities"].size(), 48u);
}

}  // namespace
}  // namespace korvane::e2e

namespace korvane::e2e {
namespace {

TEST(AuthFlowsStart, ABadMasterKeyFailsTheStartWithItsReason) {
    struct Case {
        std::string key;
        std::string reason;
    } cases[] = {
        {"not hex at all", "master key is not valid hex"},
        {std::string(62, 'a'), "master key must decode to 32 bytes, got 31"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RunOptions o;
        o.cwd = dir.path();
        o.env["KORVANE_NO_AUTH"] = std::nullopt;
        o.env["KORVANE_API_BIND"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY_FILE"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY"] = c.key;
        ServerProcess server({"api", "--bind", "127.0.0.1:0"}, o);
        EXPECT_NE(server.wait_exit(), 0);
        EXPECT_NE(server.err().find(c.reason), std::string::npos) << server.err();
        EXPECT_EQ(server.err().find("listening"), std::string::npos);
        EXPECT_EQ(server.err().find(c.key), std::string::npos) << "key material is never echoed";
    }
}

}  // namespace
}  // namespace korvane::e2e
