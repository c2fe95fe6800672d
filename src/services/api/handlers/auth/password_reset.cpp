// POST /auth/forgot-password and /auth/reset-password: self-service recovery through a single-use
// token mailed via the durable outbox. The request endpoint answers the same way, no sooner than a
// randomised deadline, whether or not the address has an account.
#include <nlohmann/json.hpp>

#include <chrono>
#include <span>

#include "platform/crypto/crypto.hpp"
#include "platform/http/typed.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "services/api/auth/account_requests.hpp"
#include "services/api/auth/credentials.hpp"
#include "services/api/auth/master_key.hpp"
#include "services/api/auth/rate_limit.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/handlers/auth/flows.hpp"
#include "services/api/identity/admin_records.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"

namespace korvane::api::handlers::auth {

namespace http = platform::http;
namespace text = platform::text;
namespace async = platform::async;
using platform::async::Task;
using api::auth::ForgotPasswordReq;
using api::auth::ResetPasswordReq;

namespace {

constexpr std::string_view log_target = "korvane::services::api::handlers::auth";
constexpr std::string_view forgot_ack = "If an account with that email exists, a password reset link has been sent.";
constexpr std::string_view reset_done = "Your password has been reset. Please sign in with your new password.";
constexpr auto reset_token_lifetime = std::chrono::seconds(3600);

struct PasswordResetMailPayload {
    std::string recipient;
    std::string raw_token;
};
KORVANE_RECORD(PasswordResetMailPayload, "PasswordResetMailPayload", refuse_unknown,
               field("recipient", &PasswordResetMailPayload::recipient),
               field("raw_token", &PasswordResetMailPayload::raw_token))

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        char32_t cp = 0;
        i += text::decode_utf8(s, i, cp);
    }
    return std::string(s.substr(0, i));
}

Task<void> audit_not_queued(std::shared_ptr<ApiState> state, std::int64_t user_id, std::string_view reason) {
    AuditRecord e{.actor_user_id = user_id,
                  .action = "password.reset.requested",
                  .resource = user_resource(user_id),
                  .detail = nlohmann::json{{"found", true}, {"queued", false}, {"reason", std::string(reason)}}};
    co_await record_audit(std::move(state), std::move(e));
}

// What the durable enqueue came to; the store's error never reaches the caller.
struct Enqueued {
    enum Kind { Queued, IdentityChanged, SealFailed, StoreFailed, TaskFailed } kind = TaskFailed;
    std::int64_t outbox_id = 0;
    std::string error;
};

Task<ApiResult<GenericMessageResp>> handle_forgot(http::State<ApiState> st, http::Request& req,
                                                  http::Json<ForgotPasswordReq> body) {
    std::shared_ptr<ApiState> state = st.ptr;
    const auto deadline = async::Clock::now() + std::chrono::milliseconds(200 + platform::crypto::random_below(76));
    const GenericMessageResp ack{std::string(forgot_ack)};

    std::optional<std::string> address = api::auth::normalize_request_email(body->email);
    std::string ip = client_ip(req);
    if (!state->reset_request_limiter->try_attempt(address.value_or(std::string(api::auth::invalid_email_subject)), ip)) {
        co_return std::unexpected(
            ApiError::too_many_requests("too many password reset requests; please wait a few minutes"));
    }
    if (!address) {
        co_await async::sleep_until(deadline);
        co_return ack;
    }

    auto db = state->platform_db;
    auto lookup = [db, a = *address] { return db->user_by_email(a); };
    std::optional<identity::User> user;
    {
        auto r = co_await store_call(std::move(lookup));
        if (!r) co_return std::unexpected(std::move(r.error()));
        user = std::move(*r);
    }
    if (!user) {
        AuditRecord e{.action = "password.reset.requested",
                      .resource = "email:" + first_chars(*address, 120),
                      .detail = nlohmann::json{{"found", false}}};
        co_await record_audit(state, std::move(e));
        co_await async::sleep_until(deadline);
        co_return ack;
    }

    const std::int64_t user_id = user->id;
    std::optional<std::string_view> reason;
    std::shared_ptr<const api::auth::MasterKey> key = state->master_key;
    if (!api::auth::is_valid_email(user->email)) reason = "invalid_recovery_email";
    else if (!key) reason = "secrets_at_rest_unavailable";
    if (reason) {
        co_await audit_not_queued(state, user_id, *reason);
        co_await async::sleep_until(deadline);
        co_return ack;
    }

    std::string raw_token = api::auth::new_random_token();
    std::string token_hash = api::auth::hash_token(raw_token);
    identity::Instant expires_at = db->now() + reset_token_lifetime;
    std::string payload = platform::records::write_json_record(PasswordResetMailPayload{user->email, raw_token});
    auto enqueue = [db, key, user_id, token_hash, expires_at, recipient = user->email,
                    payload = std::move(payload)]() -> Enqueued {
        auto seal_failed = std::make_shared<bool>(false);
        identity::Seal seal = [key, seal_failed](std::span<const std::uint8_t> plain,
                                                 std::string_view ad) -> Result<std::vector<std::uint8_t>> {
            auto blob = key->seal(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), ad);
            if (!blob) {
                *seal_failed = true;
                return std::unexpected(std::move(blob.error()));
            }
            return std::vector<std::uint8_t>(blob->begin(), blob->end());
        };
        try {
            auto r = db->create_password_reset(user_id, token_hash, expires_at, recipient, payload, seal);
            if (!r) {
                return Enqueued{*seal_failed ? Enqueued::SealFailed : Enqueued::StoreFailed, 0, r.error().chain_text()};
            }
            if (r->kind != identity::PasswordResetRequestOutcome::Queued) return Enqueued{Enqueued::IdentityChanged};
            return Enqueued{Enqueued::Queued, r->outbox_id};
        } catch (const std::exception& e) {
            return Enqueued{Enqueued::TaskFailed, 0, e.what()};
        }
    };
    raw_token.clear();
    Enqueued outcome = co_await async::blocking(std::move(enqueue));
    switch (outcome.kind) {
        case Enqueued::Queued: {
            AuditRecord e{.actor_user_id = user_id,
                          .action = "password.reset.requested",
                          .resource = user_resource(user_id),
                          .detail = nlohmann::json{{"found", true}, {"queued", true}, {"outbox_id", outcome.outbox_id}}};
            co_await record_audit(state, std::move(e));
            break;
        }
        case Enqueued::IdentityChanged:
            co_await audit_not_queued(state, user_id, "identity_changed");
            break;
        case Enqueued::SealFailed:
            korvane::logging::warn(log_target, "password-reset payload sealing failed",
                                   {{"user_id", user_id}, {"error", outcome.error}});
            co_await audit_not_queued(state, user_id, "payload_seal_failed");
            break;
        case Enqueued::StoreFailed:
            korvane::logging::warn(log_target, "password-reset durable enqueue failed",
                                   {{"user_id", user_id}, {"error", outcome.error}});
            co_await audit_not_queued(state, user_id, "outbox_enqueue_failed");
            break;
        case Enqueued::TaskFailed:
            korvane::logging::warn(log_target, "password-reset enqueue task failed",
                                   {{"user_id", user_id}, {"error", outcome.error}});
            co_await audit_not_queued(state, user_id, "outbox_enqueue_task_failed");
            break;
    }
    co_await async::sleep_until(deadline);
    co_return ack;
}

// What one reset attempt came to on the blocking pool.
struct ResetAttempt {
    enum Kind { Reset, Invalid, Failed, TaskFailed } kind = TaskFailed;
    std::int64_t user_id = 0;
    std::optional<Error> error;
};

Task<ApiResult<GenericMessageResp>> handle_reset(http::State<ApiState> st, http::Request& req,
                                                 http::Json<ResetPasswordReq> body) {
    std::shared_ptr<ApiState> state = st.ptr;
    if (auto policy = api::auth::check_password_policy(body->new_password); !policy) {
        co_return std::unexpected(ApiError::invalid_argument(policy.error().message()));
    }
    std::string token_hash = api::auth::hash_token(text::trim_unicode_ws(body->token));
    std::string ip = client_ip(req);
    if (!state->reset_confirm_limiter->try_attempt(token_hash, ip)) {
        co_return std::unexpected(
            ApiError::too_many_requests("too many failed password reset attempts; please wait a few minutes"));
    }
    std::optional<platform::async::SemaphorePermit> permit = state->password_verify_permits.try_acquire();
    if (!permit) {
        co_return std::unexpected(
            ApiError::too_many_requests("password reset verification is busy; please retry in a moment"));
    }

    auto db = state->platform_db;
    auto attempt = [db, token_hash, password = std::move(body->new_password)]() -> ResetAttempt {
        try {
            auto live = db->password_reset_token_is_valid(token_hash);
            if (!live) return ResetAttempt{ResetAttempt::Failed, 0, std::move(live.error())};
            if (!*live) return ResetAttempt{ResetAttempt::Invalid};
            // The costly hash only for a live token.
            auto hash = identity::hash_password(password);
            if (!hash) return ResetAttempt{ResetAttempt::Failed, 0, std::move(hash.error())};
            auto applied = db->consume_password_reset(token_hash, *hash);
            if (!applied) return ResetAttempt{ResetAttempt::Failed, 0, std::move(applied.error())};
            if (applied->kind != identity::PasswordResetConsumeOutcome::Consumed) return ResetAttempt{ResetAttempt::Invalid};
            return ResetAttempt{ResetAttempt::Reset, applied->user_id};
        } catch (const std::exception& e) {
            return ResetAttempt{ResetAttempt::TaskFailed, 0, Error(std::string("reset worker join: ") + e.what())};
        }
    };
    ResetAttempt outcome = co_await async::blocking(std::move(attempt));
    permit.reset();

    switch (outcome.kind) {
        case ResetAttempt::Failed:
        case ResetAttempt::TaskFailed:
            co_return std::unexpected(ApiError::internal(std::move(*outcome.error)));
        case ResetAttempt::Invalid: {
            AuditRecord e{.action = "password.reset.failed"};
            co_await record_audit(state, std::move(e));
            co_return std::unexpected(ApiError::invalid_argument("invalid or expired reset token"));
        }
        case ResetAttempt::Reset:
            break;
    }
    state->reset_confirm_limiter->clear_subject(token_hash);
    AuditRecord e{.actor_user_id = outcome.user_id,
                  .action = "password.reset.completed",
                  .resource = user_resource(outcome.user_id)};
    co_await record_audit(state, std::move(e));
    co_return GenericMessageResp{std::string(reset_done)};
}

}  // namespace

http::Route forgot_password(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_forgot); }
http::Route reset_password(const std::shared_ptr<ApiState>& state) { return http::handle(state, &handle_reset); }

}  // namespace korvane::api::handlers::auth
