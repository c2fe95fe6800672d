// Account administration, invitations and workspaces through the real executable on a temporary
// data root: the invite-to-account road with its outbox rows, the user lifecycle with the credential
// cut-off and the last-administrator rule, refused escalation, and workspace sharing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <set>

#include "platform/sqlite/sqlite.hpp"
#include "server_process.hpp"
#include "services/api/auth/master_key.hpp"
#include "services/api/identity/admin_records.hpp"

namespace korvane::e2e {
namespace {

using nlohmann::json;
using Header = std::pair<std::string, std::string>;

class AccountsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        RunOptions o;
        o.cwd = dir_.path();
        o.env["KORVANE_NO_AUTH"] = std::nullopt;
        o.env["KORVANE_API_BIND"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY_FILE"] = std::nullopt;
        o.env["KORVANE_SECRET_KEY"] = std::string(64, 'a');
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"api", "--bind", "127.0.0.1:0"}, o);
        port_ = server_->wait_listening();
        ASSERT_NE(port_, 0) << server_->err();
        auto first = send("POST", "/auth/register", {}, json{{"email", "admin@example.com"}, {"password", "admin password"}});
        ASSERT_EQ(first.status, 201) << first.body;
        admin_ = cookie_of(first);
        admin_id_ = json::parse(first.body)["user"]["id"];
    }

    HttpReply send(const std::string& method, const std::string& path, std::vector<Header> h,
                   const std::optional<json>& body = std::nullopt) {
        if (body) h.emplace_back("Content-Type", "application/json");
        return http_request(port_, method, "/api/v1" + path, h, body ? body->dump() : std::string());
    }
    static Header cookie_of(const HttpReply& r) {
        auto c = r.headers.at("set-cookie");
        return {"Cookie", c.substr(0, c.find(';'))};
    }
    Header sign_in(const std::string& email, const std::string& password) {
        auto r = send("POST", "/auth/login", {}, json{{"email", email}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.headers.count("set-cookie") ? cookie_of(r) : Header{"Cookie", "none=1"};
    }
    static std::string message(const HttpReply& r) {
        auto j = json::parse(r.body, nullptr, false);
        if (j.is_object() && j.contains("error")) return j["error"].value("message", "");
        return {};
    }
    std::int64_t create_user(const std::string& email, const std::string& password, bool is_admin = false) {
        auto r = send("POST", "/users", {admin_}, json{{"email", email}, {"password", password}, {"is_admin", is_admin}});
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body)["id"];
    }
    platform::sqlite::Connection store(const std::string& name) {
        auto c = platform::sqlite::Connection::open(dir_.path() + "/.korvane/" + name);
        EXPECT_TRUE(c) << c.error().chain_text();
        return std::move(*c);
    }
    void enable_mail() {
        auto c = store("platform.db");
        ASSERT_TRUE(c.exec("INSERT OR REPLACE INTO mail_config (id, enabled, host, from_address, reset_url_base) "
                           "VALUES (1, 1, 'smtp.invalid', 'noreply@example.com', 'https://portal.example.com/')"));
    }
    struct MailRow {
        std::string kind;
        std::string status;
        std::string last_error;
        std::string token;  // from the sealed payload, empty once erased
    };
    std::vector<MailRow> invitation_mail(std::int64_t invitation_id) {
        auto c = store("platform.db");
        auto st = c.prepare("SELECT kind, status, COALESCE(last_error, ''), payload_secret FROM mail_outbox "
                            "WHERE invitation_id = ?1 ORDER BY id");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, invitation_id));
        std::array<std::uint8_t, 32> k{};
        k.fill(0xaa);
        api::auth::MasterKey key(k);
        std::vector<MailRow> out;
        while (*st->step()) {
            MailRow m{st->text(0), st->text(1), st->text(2), {}};
            auto blob = st->blob(3);
            if (!blob.empty()) {
                auto plain = key.open(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                                      api::identity::invitation_payload_associated_data());
                EXPECT_TRUE(plain) << plain.error().message();
                if (plain) m.token = json::parse(*plain)["raw_token"];
            }
            out.push_back(std::move(m));
        }
        return out;
    }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
    Header admin_;
    std::int64_t admin_id_ = 0;
};

TEST_F(AccountsE2e, InvitationRoadFromCreateToAccount) {
    // Without mail settings nothing is stored.
    auto early = send("POST", "/users/invitations", {admin_}, json{{"email", "new@example.com"}});
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(message(early), "mail is not configured");
    enable_mail();

    auto created = send("POST", "/users/invitations", {admin_},
                        json{{"email", "  New.Person@Example.com "}, {"display_name", " Newcomer "}, {"locale", " EN "}});
    ASSERT_EQ(created.status, 201) << created.body;
    json inv = json::parse(created.body);
    EXPECT_EQ(inv["email"], "New.Person@Example.com");
    EXPECT_EQ(inv["status"], "pending");
    EXPECT_EQ(inv["locale"], "en");
    EXPECT_EQ(inv["sent_count"], 1);
    EXPECT_EQ(inv["role_label"], "Desk Operator");
    const std::int64_t inv_id = inv["id"];

    auto first_send = invitation_mail(inv_id);
    ASSERT_EQ(first_send.size(), 2u);
    EXPECT_EQ(first_send[0].kind, "user_invite");
    EXPECT_EQ(first_send[1].kind, "invite_reminder");
    EXPECT_EQ(first_send[0].token, first_send[1].token);
    const std::string old_token = first_send[0].token;
    ASSERT_EQ(old_token.size(), 43u);

    auto inspected = send("POST", "/auth/invitations/inspect", {}, json{{"token", "  " + old_token + " "}});
    ASSERT_EQ(inspected.status, 200) << inspected.body;
    EXPECT_EQ(json::parse(inspected.body),
              (json{{"email", "New.Person@Example.com"}, {"display_name", "Newcomer"}, {"role_label", "Desk Operator"},
                    {"locale", "en"}, {"expires_at", inv["expires_at"]}}));

    // Resending replaces the token: the old link dies, its mail is retired.
    auto resent = send("POST", "/users/invitations/" + std::to_string(inv_id) + "/resend", {admin_});
    ASSERT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(json::parse(resent.body)["sent_count"], 2);
    auto after_resend = invitation_mail(inv_id);
    ASSERT_EQ(after_resend.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_EQ(after_resend[i].status, "dead");
        EXPECT_EQ(after_resend[i].last_error, "superseded by invitation resend");
        EXPECT_TRUE(after_resend[i].token.empty()) << "the retired payload is erased";
    }
    const std::string token = after_resend[2].token;
    EXPECT_NE(token, old_token);
    auto stale = send("POST", "/auth/invitations/inspect", {}, json{{"token", old_token}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(message(stale), "invitation is invalid or expired");
    auto stale_accept = send("POST", "/auth/invitations/accept", {}, json{{"token", old_token}, {"password", "long enough"}});
    EXPECT_EQ(stale_accept.status, 400);
    EXPECT_EQ(message(stale_accept), "invitation is invalid or already used");

    auto short_pw = send("POST", "/auth/invitations/accept", {}, json{{"token", token}, {"password", "7 bytes"}});
    EXPECT_EQ(short_pw.status, 400);
    EXPECT_EQ(message(short_pw), "password must be at least 8 characters");

    auto accepted = send("POST", "/auth/invitations/accept", {}, json{{"token", token}, {"password", "newcomer pw"}, {"display_name", "  "}});
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.headers.count("set-cookie"), 0u);
    json user = json::parse(accepted.body)["user"];
    EXPECT_EQ(user["display_name"], "Newcomer");
    EXPECT_FALSE(user["is_admin"].get<bool>());
    EXPECT_FALSE(user["must_change_password"].get<bool>());
    const std::int64_t user_id = user["id"];

    auto again = send("POST", "/auth/invitations/accept", {}, json{{"token", token}, {"password", "newcomer pw"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(message(again), "invitation is invalid or already used");
    auto final_mail = invitation_mail(inv_id);
    EXPECT_EQ(final_mail[3].status, "dead");
    EXPECT_EQ(final_mail[3].last_error, "invitation accepted");

    // The account signs in, holds the invited role and got its first workspace.
    auto session = sign_in("new.person@example.com", "newcomer pw");
    auto spaces = send("GET", "/workspaces", {session});
    ASSERT_EQ(spaces.status, 200) << spaces.body;
    json ws = json::parse(spaces.body)["workspaces"];
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0]["name"], "Default");
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir_.path()) / ws[0]["outputs_path"].get<std::string>()));
    auto listing = json::parse(send("GET", "/users", {admin_}).body);
    for (const auto& u : listing["users"]) {
        if (u["id"] == user_id) EXPECT_EQ(u["role_ids"].size(), 1u);
    }
    EXPECT_EQ(listing["invitations"][0]["status"], "accepted");
    EXPECT_TRUE(listing["invitations"][0]["last_sent_at"].is_string());

    auto audit = send("GET", "/audit?action=user.invitation", {admin_});
    ASSERT_EQ(audit.status, 200) << audit.body;
    json events = json::parse(audit.body)["events"];
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["action"], "user.invitation.accepted");
    EXPECT_EQ(events[0]["actor_user_id"], user_id);
    EXPECT_EQ(events[2]["action"], "user.invitation.created");
    EXPECT_EQ(events[2]["detail"], (json{{"locale", "en"}, {"role_id", inv["role_id"]}}));

    // A deleted account comes back through a new invitation, keeping its id.
    ASSERT_EQ(send("DELETE", "/users/" + std::to_string(user_id), {admin_}).status, 204);
    auto reinvite = send("POST", "/users/invitations", {admin_}, json{{"email", "new.person@example.com"}});
    ASSERT_EQ(reinvite.status, 201) << reinvite.body;
    auto revive_mail = invitation_mail(json::parse(reinvite.body)["id"]);
    auto revived = send("POST", "/auth/invitations/accept", {}, json{{"token", revive_mail[0].token}, {"password", "second life"}});
    ASSERT_EQ(revived.status, 200) << revived.body;
    EXPECT_EQ(json::parse(revived.body)["user"]["id"], user_id);
    sign_in("New.Person@example.com", "second life");

    // Revoking: 204 once, 409 after.
    auto third = send("POST", "/users/invitations", {admin_}, json{{"email", "third@example.com"}});
    ASSERT_EQ(third.status, 201);
    const std::string third_path = "/users/invitations/" + std::to_string(json::parse(third.body)["id"].get<std::int64_t>());
    EXPECT_EQ(send("DELETE", third_path, {admin_}).status, 204);
    auto twice = send("DELETE", third_path, {admin_});
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(message(twice), "only a pending invitation can be revoked");
}

TEST_F(AccountsE2e, UserLifecycleCutsOffCredentialsAndKeepsAnAdmin) {
    const std::int64_t bob = create_user(" bob@example.com ", "bob password");
    auto dup = send("POST", "/users", {admin_}, json{{"email", "BOB@example.com"}, {"password", "whatever1"}});
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(message(dup), "email already in use");
    struct Bad {
        json body;
        std::string message;
    } bad[] = {
        {{{"email", "no-at-sign"}, {"password", "long enough"}}, "invalid email"},
        {{{"email", "x@example.com"}, {"password", "7 bytes"}}, "password must be at least 8 characters"},
        {{{"email", "x@example.com"}, {"password", std::string(1025, 'p')}}, "password is too long"},
    };
    for (const auto& b : bad) {
        auto r = send("POST", "/users", {admin_}, b.body);
        EXPECT_EQ(r.status, 400) << b.message;
        EXPECT_EQ(message(r), b.message);
    }
    auto bob_session = sign_in("bob@example.com", "bob password");
    auto pat = send("POST", "/auth/tokens", {bob_session}, json{{"name", "ci"}});
    ASSERT_EQ(pat.status, 201) << pat.body;
    const Header bearer{"Authorization", "Bearer " + json::parse(pat.body)["token"].get<std::string>()};
    ASSERT_EQ(send("GET", "/auth/sessions", {bearer}).status, 200);
    ASSERT_EQ(send("POST", "/auth/forgot-password", {}, json{{"email", "bob@example.com"}}).status, 200);
    std::string reset_token;
    {
        auto c = store("platform.db");
        auto st = c.prepare("SELECT payload_secret FROM mail_outbox WHERE kind='password_reset' AND user_id=?1");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, bob));
        ASSERT_TRUE(*st->step());
        auto blob = st->blob(0);
        std::array<std::uint8_t, 32> k{};
        k.fill(0xaa);
        api::auth::MasterKey key(k);
        auto plain = key.open(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                              api::identity::outbox_payload_associated_data("password_reset", bob));
        ASSERT_TRUE(plain);
        reset_token = json::parse(*plain)["raw_token"];
    }

    auto renamed = send("PATCH", "/users/" + std::to_string(bob), {admin_}, json{{"display_name", "  Bob  "}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json::parse(renamed.body)["display_name"], "Bob");
    auto demote_self = send("PATCH", "/users/" + std::to_string(admin_id_), {admin_}, json{{"is_admin", false}});
    EXPECT_EQ(demote_self.status, 409);
    EXPECT_EQ(message(demote_self), "cannot remove the last admin");
    auto delete_self = send("DELETE", "/users/" + std::to_string(admin_id_), {admin_});
    EXPECT_EQ(delete_self.status, 409);
    EXPECT_EQ(message(delete_self), "cannot delete your own account");

    ASSERT_EQ(send("DELETE", "/users/" + std::to_string(bob), {admin_}).status, 204);
    EXPECT_EQ(send("GET", "/auth/sessions", {bob_session}).status, 401) << "the session ends at once";
    EXPECT_EQ(send("GET", "/auth/sessions", {bearer}).status, 401) << "the token is revoked at once";
    auto reset = send("POST", "/auth/reset-password", {}, json{{"token", reset_token}, {"new_password", "taken over"}});
    EXPECT_EQ(reset.status, 400) << "the reset link is spent";
    auto gone = send("DELETE", "/users/" + std::to_string(bob), {admin_});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(message(gone), "no such user");
    auto readd = send("POST", "/users", {admin_}, json{{"email", "bob@example.com"}, {"password", "bob password"}});
    EXPECT_EQ(readd.status, 409) << "a deleted account keeps its address";

    // With a second administrator one may go, and the survivor cannot demote itself.
    const std::int64_t second = create_user("second@example.com", "second password", true);
    auto second_session = sign_in("second@example.com", "second password");
    ASSERT_EQ(send("DELETE", "/users/" + std::to_string(admin_id_), {second_session}).status, 204);
    auto last = send("PATCH", "/users/" + std::to_string(second), {second_session}, json{{"is_admin", false}});
    EXPECT_EQ(last.status, 409);
    EXPECT_EQ(message(last), "cannot remove the last admin");

    // Temporary passwords gate the account until changed; revoke-all ends sessions only.
    auto temp = send("POST", "/users/temporary", {second_session}, json{{"email", "temp@example.com"}, {"locale", "de"}});
    EXPECT_EQ(temp.status, 400);
    EXPECT_EQ(message(temp), "locale must be 'ru' or 'en'");
    temp = send("POST", "/users/temporary", {second_session}, json{{"email", "temp@example.com"}});
    ASSERT_EQ(temp.status, 201) << temp.body;
    json t = json::parse(temp.body);
    EXPECT_TRUE(t["user"]["must_change_password"].get<bool>());
    const std::string password = t["temporary_password"];
    EXPECT_EQ(password.size(), 12u);
    auto temp_session = sign_in("temp@example.com", password);
    EXPECT_EQ(send("GET", "/workspaces", {temp_session}).status, 428);
    auto audit = json::parse(send("GET", "/audit?action=user.create_temporary", {second_session}).body)["events"];
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["detail"].size(), 3u);
    EXPECT_EQ(audit[0]["detail"].dump().find(password), std::string::npos) << "the password is never audited";
    const std::string temp_id = std::to_string(t["user"]["id"].get<std::int64_t>());
    ASSERT_EQ(send("POST", "/users/" + temp_id + "/sessions/revoke-all", {second_session}).status, 204);
    EXPECT_EQ(send("GET", "/workspaces", {temp_session}).status, 401);
    ASSERT_EQ(send("POST", "/users/" + temp_id + "/password", {second_session}, json{{"password", "final password"}}).status, 204);
    EXPECT_EQ(send("POST", "/auth/login", {}, json{{"email", "temp@example.com"}, {"password", password}}).status, 401);
    EXPECT_EQ(send("GET", "/workspaces", {sign_in("temp@example.com", "final password")}).status, 200);

    // Groups: the system group stays, names are unique in any letter case.
    auto group = send("POST", "/users/groups", {second_session}, json{{"name", "  Analysts "}, {"description", " "}});
    ASSERT_EQ(group.status, 201) << group.body;
    EXPECT_EQ(json::parse(group.body)["name"], "Analysts");
    EXPECT_FALSE(json::parse(group.body).contains("description"));
    EXPECT_EQ(send("POST", "/users/groups", {second_session}, json{{"name", "ANALYSTS"}}).status, 409);
    auto groups = json::parse(send("GET", "/users", {second_session}).body)["groups"];
    ASSERT_EQ(groups[0]["name"], "Default");
    auto system = send("DELETE", "/users/groups/" + std::to_string(groups[0]["id"].get<std::int64_t>()), {second_session});
    EXPECT_EQ(system.status, 409);
    EXPECT_EQ(message(system), "system group cannot be deleted");
}

TEST_F(AccountsE2e, ManagersCannotEscalate) {
    enable_mail();
    auto role = send("POST", "/roles", {admin_}, json{{"name", "User managers"}, {"capabilities", {"users.manage"}}});
    ASSERT_EQ(role.status, 201) << role.body;
    const std::string role_id = std::to_string(json::parse(role.body)["id"].get<std::int64_t>());
    const std::int64_t carol = create_user("carol@example.com", "carol password");
    ASSERT_EQ(send("POST", "/users/" + std::to_string(carol) + "/roles/" + role_id, {admin_}).status, 204);
    const std::int64_t dave = create_user("dave@example.com", "dave password");
    const std::int64_t erin = create_user("erin@example.com", "erin password");
    auto roles = json::parse(send("GET", "/roles", {admin_}).body)["roles"];
    std::string desk;
    for (const auto& r : roles) {
        if (r["name"] == "desk_operator") desk = std::to_string(r["id"].get<std::int64_t>());
    }
    ASSERT_FALSE(desk.empty());
    // dave holds keys carol lacks.
    ASSERT_EQ(send("POST", "/users/" + std::to_string(dave) + "/roles/" + desk, {admin_}).status, 204);
    auto carol_s = sign_in("carol@example.com", "carol password");
    const std::string d = "/users/" + std::to_string(dave);

    struct Refusal {
        std::string method;
        std::string path;
        std::optional<json> body;
        std::string message_start;
    } refusals[] = {
        {"POST", d + "/password", json{{"password", "taken over"}}, "cannot manage an account that holds a capability you do not hold: "},
        {"POST", d + "/temporary-password", std::nullopt, "cannot manage an account that holds a capability you do not hold: "},
        {"PATCH", d, json{{"email", "carol+dave@example.com"}}, "cannot manage an account that holds a capability you do not hold: "},
        {"POST", "/users/" + std::to_string(erin) + "/roles/" + desk, std::nullopt, "cannot grant a capability you do not hold: "},
        {"POST", "/users/invitations", json{{"email", "friend@example.com"}}, "cannot grant a capability you do not hold: "},
        {"POST", "/users/temporary", json{{"email", "friend@example.com"}}, "cannot grant a capability you do not hold: "},
        {"POST", "/users/" + std::to_string(admin_id_) + "/password", json{{"password", "taken over"}}, "only an admin can manage an admin account"},
        {"PATCH", "/users/" + std::to_string(erin), json{{"is_admin", false}}, "only an admin can change the admin flag"},
        {"POST", "/users", json{{"email", "boss@example.com"}, {"password", "boss password"}, {"is_admin", true}}, "only an admin can create an admin user"},
    };
    for (const auto& r : refusals) {
        auto reply = send(r.method, r.path, {carol_s}, r.body);
        EXPECT_EQ(reply.status, 403) << r.method << " " << r.path << ": " << reply.body;
        EXPECT_EQ(message(reply).rfind(r.message_start, 0), 0u) << message(reply);
    }
    EXPECT_EQ(send("POST", "/auth/login", {}, json{{"email", "dave@example.com"}, {"password", "dave password"}}).status, 200);
    EXPECT_EQ(json::parse(send("GET", "/users", {admin_}).body)["invitations"].size(), 0u);
    // An account with no more than carol's keys is hers to manage.
    EXPECT_EQ(send("POST", "/users/" + std::to_string(erin) + "/password", {carol_s}, json{{"password", "reset by carol"}}).status, 204);
    sign_in("erin@example.com", "reset by carol");
}

TEST_F(AccountsE2e, TheDirectoryShowsOnlyColleaguesOfVisibleGroups) {
    const std::int64_t bob = create_user("bob@example.com", "bob password");
    const std::int64_t carol = create_user("carol@example.com", "carol password");
    auto bob_s = sign_in("bob@example.com", "bob password");
    auto directory = [&] { return json::parse(send("GET", "/users/directory", {bob_s}).body)["users"]; };
    EXPECT_TRUE(directory().empty()) << "the default group shows nobody";
    std::set<std::string> all;
    auto everyone = send("GET", "/users/directory", {admin_});
    const json listed = json::parse(everyone.body)["users"];
    for (const auto& u : listed) all.insert(u["email"].get<std::string>());
    EXPECT_TRUE(all.contains("bob@example.com") && all.contains("carol@example.com")) << "an administrator sees everyone";
    EXPECT_FALSE(all.contains("admin@example.com")) << "but not himself";

    auto team = send("POST", "/users/groups", {admin_}, json{{"name", "Team"}});
    ASSERT_EQ(team.status, 201) << team.body;
    const std::string group = std::to_string(json::parse(team.body)["id"].get<std::int64_t>());
    for (auto id : {bob, carol, carol}) {
        EXPECT_EQ(send("POST", "/users/" + std::to_string(id) + "/groups/" + group, {admin_}).status, 204);
    }
    auto seen = directory();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["email"], "carol@example.com");
    EXPECT_EQ(seen[0]["groups"], (json::array({{{"id", std::stoll(group)}, {"name", "Team"}}})));

    auto hidden = send("PATCH", "/users/groups/" + group, {admin_}, json{{"members_visible", false}});
    ASSERT_EQ(hidden.status, 200) << hidden.body;
    EXPECT_EQ(json::parse(hidden.body)["member_count"], 2);
    EXPECT_TRUE(directory().empty());

    struct Missing {
        std::string method;
        std::string path;
        std::string message;
    } missing[] = {
        {"POST", "/users/999999/groups/" + group, "no such user"},
        {"POST", "/users/" + std::to_string(bob) + "/groups/999999", "no such group"},
        {"POST", "/users/" + std::to_string(bob) + "/roles/999999", "no such role"},
        {"PATCH", "/users/groups/-4", "no such group"},
    };
    for (const auto& m : missing) {
        auto r = m.method == "PATCH" ? send(m.method, m.path, {admin_}, json{{"members_visible", true}})
                                     : send(m.method, m.path, {admin_});
        EXPECT_EQ(r.status, 404) << m.path;
        EXPECT_EQ(message(r), m.message) << m.path;
    }
    EXPECT_EQ(send("DELETE", "/users/" + std::to_string(bob) + "/groups/999999", {admin_}).status, 204);
    EXPECT_EQ(send("DELETE", "/users/groups/" + group, {admin_}).status, 204);
    EXPECT_EQ(send("DELETE", "/users/groups/" + group, {admin_}).status, 404);
    auto assigns = json::parse(send("GET", "/audit?action=user.group_assign", {admin_}).body)["events"];
    EXPECT_EQ(assigns.size(), 3u) << "a repeated assignment is audited again";
}

TEST_F(AccountsE2e, WorkspacesAreOwnedSharedAndDeletedOnlyWhenEmpty) {
    auto created = send("POST", "/workspaces", {admin_}, json{{"name", "  Sales Q1 / 2024 "}});
    ASSERT_EQ(created.status, 201) << created.body;
    json ws = json::parse(created.body);
    EXPECT_EQ(ws["name"], "Sales Q1 / 2024");
    EXPECT_EQ(ws["slug"], "sales-q1-2024");
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir_.path()) / ws["outputs_path"].get<std::string>()));
    const std::int64_t id = ws["id"];
    const std::string path = "/workspaces/" + std::to_string(id);
    auto clash = send("POST", "/workspaces", {admin_}, json{{"name", "Sales Q1 / 2024"}});
    EXPECT_EQ(clash.status, 400);
    EXPECT_EQ(message(clash), "workspaces_insert: you already have a workspace named 'Sales Q1 / 2024' — pick a different name");
    auto renamed = send("PATCH", path, {admin_}, json{{"name", "Sales"}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json::parse(renamed.body)["slug"], "sales-q1-2024");
    EXPECT_EQ(send("PATCH", path, {admin_}, json{{"name", " "}}).status, 400);

    const std::int64_t bob = create_user("bob@example.com", "bob password");
    auto bob_s = sign_in("bob@example.com", "bob password");
    auto foreign = send("GET", path, {bob_s});
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(message(foreign), "workspace " + std::to_string(id));
    EXPECT_EQ(send("GET", path + "/members", {bob_s}).status, 404);

    auto shared = send("POST", path + "/members", {admin_}, json{{"email", "BOB@example.com"}, {"role", "viewer"}});
    ASSERT_EQ(shared.status, 201) << shared.body;
    EXPECT_EQ(json::parse(shared.body), (json{{"user_id", bob}, {"email", "bob@example.com"}, {"role", "viewer"}, {"can_export", false}}));
    auto mine = json::parse(send("GET", "/workspaces/shared", {bob_s}).body)["workspaces"];
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["id"], id);
    EXPECT_EQ(mine[0]["role"], "viewer");
    EXPECT_EQ(mine[0]["owner_email"], "admin@example.com");
    auto viewer_manage = send("GET", path + "/members", {bob_s});
    EXPECT_EQ(viewer_manage.status, 403);
    EXPECT_EQ(message(viewer_manage), "you cannot manage this workspace's members");
    EXPECT_EQ(send("POST", path + "/members", {admin_}, json{{"email", "bob@example.com"}, {"role", "owner"}}).status, 422);
    auto promoted = send("POST", path + "/members", {admin_}, json{{"email", "bob@example.com"}, {"role", "admin"}});
    ASSERT_EQ(promoted.status, 201);
    EXPECT_TRUE(json::parse(promoted.body)["can_export"].get<bool>());
    auto members = send("GET", path + "/members", {bob_s});
    ASSERT_EQ(members.status, 200) << members.body;
    EXPECT_EQ(json::parse(members.body)["members"].size(), 1u);
    auto owner_add = send("POST", path + "/members", {admin_}, json{{"email", "admin@example.com"}, {"role", "viewer"}});
    EXPECT_EQ(owner_add.status, 400);
    EXPECT_EQ(message(owner_add), "that user already owns this workspace");
    // The owner is no colleague of bob's: an admin member cannot find them by address.
    auto invisible = send("POST", path + "/members", {bob_s}, json{{"email", "admin@example.com"}, {"role", "viewer"}});
    EXPECT_EQ(invisible.status, 404);
    EXPECT_EQ(message(invisible), "no visible user with that email");

    // A dataset homed in the workspace keeps it from being deleted, and it can be opened as recent.
    {
        auto c = store("korvane.db");
        ASSERT_TRUE(c.exec("INSERT INTO datasets (name, path, format, workspace_id, owner_user_id, created_at) "
                           "VALUES ('orders', '/nowhere/orders.parquet', 'parquet', ?1, ?2, '2026-01-01T00:00:00+00:00')",
                           id, admin_id_));
    }
    auto datasets = json::parse(send("GET", path + "/datasets", {admin_}).body)["datasets"];
    ASSERT_EQ(datasets.size(), 1u);
    const std::int64_t dataset_id = datasets[0]["id"];
    auto catalog = send("GET", path + "/discovery", {admin_});
    ASSERT_EQ(catalog.status, 200) << catalog.body;
    json page = json::parse(catalog.body);
    EXPECT_EQ(page["total"], 1);
    EXPECT_TRUE(page["next_offset"].is_null());
    EXPECT_EQ(page["catalog_hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(page["datasets"][0], (json{{"id", dataset_id}, {"name", "orders"}, {"format", "parquet"}, {"parent_dataset_id", nullptr}}));
    auto beyond = json::parse(send("GET", path + "/discovery?offset=5", {admin_}).body);
    EXPECT_EQ(beyond["catalog_hash"], page["catalog_hash"]);
    EXPECT_TRUE(beyond["datasets"].empty());
    EXPECT_EQ(send("GET", path + "/discovery?limit=0", {admin_}).status, 400);
    ASSERT_EQ(send("POST", "/recent-items", {bob_s}, json{{"workspace_id", id}, {"kind", "dataset"}, {"object_id", dataset_id}}).status, 204);
    auto recents = send("GET", "/recent-items?workspace_id=" + std::to_string(id), {bob_s});
    ASSERT_EQ(recents.status, 200) << recents.body;
    EXPECT_EQ(json::parse(recents.body)["items"][0]["name"], "orders");
    auto unseen = send("POST", "/recent-items", {bob_s}, json{{"workspace_id", id}, {"kind", "chat"}, {"object_id", 999}});
    EXPECT_EQ(unseen.status, 404);
    EXPECT_EQ(message(unseen), "recent item");

    EXPECT_EQ(send("DELETE", path, {bob_s}).status, 404) << "only the owner deletes";
    auto refused = send("DELETE", path, {admin_});
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(message(refused).find("not empty"), std::string::npos) << message(refused);
    EXPECT_EQ(send("GET", path, {admin_}).status, 200) << "nothing was removed";
    {
        auto c = store("korvane.db");
        ASSERT_TRUE(c.exec("DELETE FROM datasets WHERE id = ?1", dataset_id));
    }
    ASSERT_EQ(send("DELETE", path + "/members/" + std::to_string(bob), {admin_}).status, 204);
    EXPECT_EQ(send("DELETE", path + "/members/" + std::to_string(bob), {admin_}).status, 404);
    EXPECT_EQ(send("DELETE", path, {admin_}).status, 204);
    EXPECT_EQ(send("GET", path, {admin_}).status, 404);

    auto shares = json::parse(send("GET", "/audit?action=workspace.share", {admin_}).body)["events"];
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_EQ(shares[0]["action"], "workspace.share.revoke");
    EXPECT_EQ(shares[0]["resource"], "workspace:" + std::to_string(id));
}

}  // namespace
}  // namespace korvane::e2e
