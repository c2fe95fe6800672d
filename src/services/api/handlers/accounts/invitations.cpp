// Invitations: the administrator's create, resend and revoke, and the invitee's public inspect and
// accept. The raw token travels only inside the sealed mail payload; the store keeps its hash.
#include <algorithm>
#include <chrono>

#include "platform/http/typed.hpp"
#include "platform/text/text.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/handlers/accounts/accounts_routes.hpp"
#include "services/api/handlers/accounts/rules.hpp"
#include "services/api/handlers/accounts/views.hpp"
#include "services/api/handlers/auth/capability.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::accounts {

namespace http = platform::http;
namespace text = platform::text;
using auth::store_call;

namespace {

constexpr std::string_view manage_key = "users.manage";
constexpr std::chrono::seconds invitation_lifetime{604'800};

struct CreateInvitationReq {
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::int64_t> role_id;
    std::string locale = "ru";
};
KORVANE_RECORD(CreateInvitationReq, "CreateInvitationReq", skip_unknown,
    field("email", &CreateInvitationReq::email),
    field("display_name", &CreateInvitationReq::display_name, skip_if_absent),
    field("role_id", &CreateInvitationReq::role_id, skip_if_absent),
    field("locale", &CreateInvitationReq::locale, default_value(std::string("ru"))))

struct InvitationPath {
    std::int64_t id = 0;
};
KORVANE_RECORD(InvitationPath, "InvitationPath", skip_unknown, field("id", &InvitationPath::id))

struct InvitationTokenReq {
    std::string token;
};
KORVANE_RECORD(InvitationTokenReq, "InvitationTokenReq", skip_unknown, field("token", &InvitationTokenReq::token))

struct InvitationInspectResp {
    std::string email;
    std::optional<std::string> display_name;
    std::string role_label;
    std::string locale;
    identity::Timestamp expires_at;
};
KORVANE_RECORD(InvitationInspectResp, "InvitationInspectResp", skip_unknown,
    field("email", &InvitationInspectResp::email),
    field("display_name", &InvitationInspectResp::display_name),
    field("role_label", &InvitationInspectResp::role_label),
    field("locale", &InvitationInspectResp::locale),
    field("expires_at", &InvitationInspectResp::expires_at))

struct AcceptInvitationReq {
    std::string token;
    std::string password;
    std::optional<std::string> display_name;
};
KORVANE_RECORD(AcceptInvitationReq, "AcceptInvitationReq", skip_unknown,
    field("token", &AcceptInvitationReq::token),
    field("password", &AcceptInvitationReq::password),
    field("display_name", &AcceptInvitationReq::display_name, skip_if_absent))

struct AcceptInvitationResp {
    identity::User user;
};
KORVANE_RECORD(AcceptInvitationResp, "AcceptInvitationResp", skip_unknown, field("user", &AcceptInvitationResp::user))

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
               return low(x) == low(y);
           });
}

Task<void> record_invitation_audit(std::shared_ptr<ApiState> state, std::int64_t actor, std::string action,
                                   std::int64_t invitation_id, std::optional<nlohmann::json> detail) {
    std::string text_1 = std::string("user_invitation:") + std::to_string(invitation_id);
    co_await record_entry_audit(std::move(state), actor, std::move(action),std::move(text_1), std::move(detail));
}

std::string inviter_name(const CurrentUser& caller) {
    return caller.user.display_name ? *caller.user.display_name : caller.user.email;
}

struct SealedInvitation {
    std::string token;
    std::string token_hash;
    std::vector<std::uint8_t> payload;
};

// A fresh token and its payload sealed with the master key; the payload's keys in this order.
ApiResult<SealedInvitation> seal_invitation_payload(const api::auth::MasterKey& key, std::string_view recipient,
                                                    const std::optional<std::string>& display_name,
                                                    std::string_view inviter, std::string_view locale,
                                                    identity::Instant expires_at) {
    SealedInvitation out;
    out.token = api::auth::new_random_token();
    out.token_hash = api::auth::hash_token(out.token);
    nlohmann::ordered_json payload;
    payload["recipient"] = recipient;
    payload["raw_token"] = out.token;
    payload["display_name"] = display_name ? nlohmann::ordered_json(*display_name) : nlohmann::ordered_json(nullptr);
    payload["inviter_name"] = inviter;
    payload["locale"] = locale;
    payload["expires_at"] = identity::stored_time(expires_at);
    auto sealed = key.seal(payload.dump(), identity::invitation_payload_associated_data());
    if (!sealed) return std::unexpected(ApiError::internal(std::move(sealed.error()).context("seal invitation payload: ")));
    out.payload.assign(sealed->begin(), sealed->end());
    return out;
}

const char* no_key_message = "mail invitations require the secrets-at-rest master key";

Task<ApiResult<http::Reply<InvitationView>>> handle_create(http::State<ApiState> st, http::Request& req,
                                                            http::Json<CreateInvitationReq> body) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_2 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_2))) {
        co_return std::unexpected(std::move(*refused));
    }
    std::string email(text::trim_unicode_ws(body->email));
    if (!api::auth::is_valid_email(email)) co_return std::unexpected(ApiError::invalid_argument("invalid email"));
    auto locale = normalize_locale(body->locale);
    if (!locale) co_return std::unexpected(ApiError::invalid_argument("locale must be 'ru' or 'en'"));
    auto key = st->master_key;
    if (!key) co_return std::unexpected(ApiError::conflict(no_key_message));

    auto db = st->platform_db;
    struct Setup {
        std::optional<identity::MailConfigView> mail;
        std::vector<identity::Role> roles;
    };
    Setup setup;
    {
        auto job_3 = [db]() -> Result<Setup> {
            KV_TRY(auto mail, db->mail_config());
            KV_TRY(auto roles, db->list_roles());
            return Setup{std::move(mail), std::move(roles)};
        };
        auto r = co_await store_call(std::move(job_3));
        if (!r) co_return std::unexpected(std::move(r.error()));
        setup = std::move(*r);
    }
    if (!setup.mail) co_return std::unexpected(ApiError::conflict("mail is not configured"));
    if (!setup.mail->enabled || !setup.mail->reset_url_base || text::is_blank(*setup.mail->reset_url_base)) {
        co_return std::unexpected(ApiError::conflict("mail must be enabled with a link base URL before inviting users"));
    }
    const identity::Role* role = nullptr;
    for (const auto& candidate : setup.roles) {
        if (body->role_id ? candidate.id == *body->role_id : ascii_iequals(candidate.name, "desk_operator")) {
            role = &candidate;
            break;
        }
    }
    if (!role) co_return std::unexpected(ApiError::conflict("Desk Operator role is unavailable"));
    if (auto refused = co_await auth::ensure_grantable_capabilities(st.ptr, *caller, role->capabilities)) {
        co_return std::unexpected(std::move(*refused));
    }
    const identity::Instant expires_at = db->now() + invitation_lifetime;
    auto display_name = non_empty(trimmed(body->display_name));
    auto sealed = seal_invitation_payload(*key, email, display_name, inviter_name(*caller), *locale, expires_at);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));

    identity::NewInvitation row{.email = email,
                                .locale = *locale,
                                .token_hash = sealed->token_hash,
                                .payload_secret = std::move(sealed->payload),
                                .display_name = display_name,
                                .role_id = role->id,
                                .invited_by = caller->user.id,
                                .expires_at = expires_at};
    identity::UserInvitation created;
    {
        auto job_4 = [db, row = std::move(row)] { return db->create_invitation(row); };
        auto r = co_await store_call(std::move(job_4));
        if (!r) {
            const ApiError& e = r.error();
            std::string m = e.cause() ? e.cause()->message() : e.message();
            if (m.find("email already in use") != std::string::npos) co_return std::unexpected(ApiError::conflict(m));
            if (m.find("role") != std::string::npos || m.find("locale") != std::string::npos) {
                co_return std::unexpected(ApiError::invalid_argument(m));
            }
            co_return std::unexpected(std::move(r.error()));
        }
        created = std::move(*r);
    }
    nlohmann::json detail_1 = {{std::string("locale"), created.locale}, {std::string("role_id"), created.role_id}};
    std::string text_5 = std::string("user.invitation.created");
    co_await record_invitation_audit(st.ptr, caller->user.id, std::move(text_5), created.id,
                                     std::move(detail_1));
    co_return http::Reply<InvitationView>{.code = http::status::created, .body = invitation_view(created)};
}

Task<ApiResult<InvitationView>> handle_resend(http::State<ApiState> st, http::Request& req,
                                              http::Path<InvitationPath> path) {
    auto caller = caller_of(req);
    if (!caller) co_return std::unexpected(std::move(caller.error()));
    std::string text_6 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(st.ptr, *caller, std::move(text_6))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto key = st->master_key;
    if (!key) co_return std::unexpected(ApiError::conflict(no_key_message));
    auto db = st->platform_db;
    std::optional<identity::UserInvitation> current;
    {
        auto job_7 = [db, id = path->id] { return db->invitation_by_id(id); };
        auto r = co_await store_call(std::move(job_7));
        if (!r) co_return std::unexpected(std::move(r.error()));
        current = std::move(*r);
    }
    if (!current) co_return std::unexpected(ApiError::not_found("no such invitation"));
    if (current->status != "pending") {
        co_return std::unexpected(ApiError::conflict("only a pending invitation can be resent"));
    }
    // Resending hands the invitee the invited role again: the same grant check as at creation.
    {
        auto job_8 = [db, id = current->role_id] { return db->role_capabilities(id); };
        auto r = co_await store_call(std::move(job_8));
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (auto refused = co_await auth::ensure_grantable_capabilities(st.ptr, *caller, std::move(*r))) {
            co_return std::unexpected(std::move(*refused));
        }
    }
    const identity::Instant expires_at = db->now() + invitation_lifetime;
    auto sealed = seal_invitation_payload(*key, current->email, current->display_name, inviter_name(*caller),
                                          current->locale, expires_at);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    identity::InvitationUpdateOutcome outcome{};
    {
        auto job_9 = [db, id = path->id, hash = sealed->token_hash, expires_at,
                                      payload = std::move(sealed->payload)] {
            return db->resend_invitation(id, hash, expires_at, payload);
        };
        auto r = co_await store_call(std::move(job_9));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = *r;
    }
    if (outcome == identity::InvitationUpdateOutcome::NotFound) {
        co_return std::unexpected(ApiError::not_found("no such invitation"));
    }
    if (outcome == identity::InvitationUpdateOutcome::NotPending) {
        co_return std::unexpected(ApiError::conflict("only a pending invitation can be resent"));
    }
    std::string text_10 = std::string("user.invitation.resent");
    co_await record_invitation_audit(st.ptr, caller->user.id, std::move(text_10), path->id, std::nullopt);
    {
        auto job_11 = [db, id = path->id] { return db->invitation_by_id(id); };
        auto r = co_await store_call(std::move(job_11));
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!*r) co_return std::unexpected(ApiError::not_found("no such invitation"));
        co_return invitation_view(**r);
    }
}

Task<ApiResult<void>> handle_revoke(std::shared_ptr<ApiState> state, CurrentUser caller, InvitationPath path, NoBody) {
    std::string text_12 = std::string(manage_key);
    if (auto refused = co_await auth::require_capability(state, caller, std::move(text_12))) {
        co_return std::unexpected(std::move(*refused));
    }
    auto db = state->platform_db;
    identity::InvitationUpdateOutcome outcome{};
    {
        auto job_13 = [db, id = path.id] { return db->revoke_invitation(id); };
        auto r = co_await store_call(std::move(job_13));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = *r;
    }
    if (outcome == identity::InvitationUpdateOutcome::NotFound) {
        co_return std::unexpected(ApiError::not_found("no such invitation"));
    }
    if (outcome == identity::InvitationUpdateOutcome::NotPending) {
        co_return std::unexpected(ApiError::conflict("only a pending invitation can be revoked"));
    }
    std::string text_14 = std::string("user.invitation.revoked");
    co_await record_invitation_audit(state, caller.user.id, std::move(text_14), path.id, std::nullopt);
    co_return ApiResult<void>{};
}

Task<ApiResult<InvitationInspectResp>> handle_inspect(http::State<ApiState> st, http::Json<InvitationTokenReq> body) {
    std::string token(text::trim_unicode_ws(body->token));
    if (token.empty()) co_return std::unexpected(ApiError::invalid_argument("invitation token is required"));
    auto db = st->platform_db;
    auto job_15 = [db, hash = api::auth::hash_token(token)] { return db->invitation_by_token_hash(hash); };
    auto r = co_await store_call(std::move(job_15));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) co_return std::unexpected(ApiError::invalid_argument("invitation is invalid or expired"));
    const auto& inv = **r;
    co_return InvitationInspectResp{inv.email, inv.display_name, inv.role_label, inv.locale, inv.expires_at};
}

Task<ApiResult<AcceptInvitationResp>> handle_accept(http::State<ApiState> st, http::Json<AcceptInvitationReq> body) {
    std::string token(text::trim_unicode_ws(body->token));
    if (token.empty()) co_return std::unexpected(ApiError::invalid_argument("invitation token is required"));
    if (auto policy = api::auth::check_password_policy(body->password); !policy) {
        co_return std::unexpected(ApiError::invalid_argument(policy.error().message()));
    }
    auto db = st->platform_db;
    const std::string token_hash = api::auth::hash_token(token);
    // The costly hash only for a token that names a pending invitation; anyone may call this.
    {
        auto job_16 = [db, token_hash] { return db->has_pending_invitation(token_hash); };
        auto r = co_await store_call(std::move(job_16));
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!*r) co_return std::unexpected(ApiError::invalid_argument("invitation is invalid or already used"));
    }
    std::string hash;
    {
        auto h = co_await hash_password_capped(st.ptr, std::move(body->password), false);
        if (!h) co_return std::unexpected(std::move(h.error()));
        hash = std::move(*h);
    }
    identity::InvitationAcceptOutcome outcome;
    {
        auto job_17 = [db, token_hash, hash = std::move(hash), name = body->display_name] {
            return db->accept_invitation(token_hash, hash, name);
        };
        auto r = co_await store_call(std::move(job_17));
        if (!r) co_return std::unexpected(std::move(r.error()));
        outcome = std::move(*r);
    }
    using K = identity::InvitationAcceptOutcome;
    switch (outcome.kind) {
        case K::InvalidToken:
            co_return std::unexpected(ApiError::invalid_argument("invitation is invalid or already used"));
        case K::Expired:
            co_return std::unexpected(ApiError::invalid_argument("invitation has expired"));
        case K::EmailInUse:
            co_return std::unexpected(ApiError::conflict("email already in use"));
        case K::RoleUnavailable:
            co_return std::unexpected(ApiError::conflict("invitation role is unavailable"));
        case K::Accepted:
            break;
    }
    identity::User user = std::move(*outcome.user);
    std::string text_18 = std::string("invitation");
    co_await provision_user_workspace(st.ptr, user.id, std::move(text_18));
    std::string text_19 = std::string("user.invitation.accepted");
    co_await record_invitation_audit(st.ptr, user.id, std::move(text_19), outcome.invitation_id, std::nullopt);
    co_return AcceptInvitationResp{std::move(user)};
}

}  // namespace

http::Route create_invitation(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_create); }
http::Route resend_invitation(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_resend); }
http::Route revoke_invitation(const std::shared_ptr<ApiState>& state) {
    return no_content_route<InvitationPath, NoBody>(state, &handle_revoke);
}
http::Route inspect_invitation(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_inspect); }
http::Route accept_invitation(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_accept); }

}  // namespace korvane::api::handlers::accounts
