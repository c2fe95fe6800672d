#include "services/api/handlers/accounts/rules.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "services/api/db/db.hpp"
#include "services/api/handlers/auth/common.hpp"
#include "services/api/identity/passwords.hpp"
#include "services/api/identity/platform_db.hpp"
#include "services/api/state.hpp"
#include "services/api/workspace_paths.hpp"

namespace korvane::api::handlers::accounts {

namespace http = platform::http;
namespace text = platform::text;
using auth::store_call;

namespace {

constexpr std::string_view provision_log_target = "korvane::services::api::handlers::users";

}  // namespace

std::optional<std::string> trimmed(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    return std::string(text::trim_unicode_ws(*t));
}

std::optional<std::string> non_empty(std::optional<std::string> t) {
    if (t && t->empty()) return std::nullopt;
    return t;
}

std::optional<std::string> normalize_locale(std::string_view locale) {
    std::string l(text::trim_unicode_ws(locale));
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (l == "ru" || l == "en") return l;
    return std::nullopt;
}

ApiResult<CurrentUser> caller_of(const http::Request& req) {
    const CurrentUser* c = auth::current_user(req);
    if (!c) return std::unexpected(ApiError::unauthenticated("authentication required"));
    return *c;
}

Task<std::optional<ApiError>> ensure_can_manage_user(std::shared_ptr<ApiState> state, CurrentUser caller,
                                                     std::int64_t target_id, bool takeover) {
    if (caller.user.is_admin) co_return std::nullopt;
    auto db = state->platform_db;
    std::optional<identity::User> target;
    {
        auto job_1 = [db, target_id] { return db->user_by_id(target_id); };
        auto r = co_await store_call(std::move(job_1));
        if (!r) co_return std::move(r.error());
        target = std::move(*r);
    }
    if (!target) co_return std::nullopt;
    if (target->is_admin) co_return ApiError::forbidden("only an admin can manage an admin account");
    if (!takeover) co_return std::nullopt;
    std::vector<std::string> held_keys;
    std::vector<std::string> target_keys;
    {
        auto job_2 = [db, user = caller.user] { return db->user_capabilities(user); };
        auto r = co_await store_call(std::move(job_2));
        if (!r) co_return std::move(r.error());
        held_keys = std::move(*r);
    }
    {
        auto job_3 = [db, user = *target] { return db->user_capabilities(user); };
        auto r = co_await store_call(std::move(job_3));
        if (!r) co_return std::move(r.error());
        target_keys = std::move(*r);
    }
    const std::unordered_set<std::string> held(held_keys.begin(), held_keys.end());
    for (const auto& k : target_keys) {
        if (!held.contains(k)) {
            co_return ApiError::forbidden("cannot manage an account that holds a capability you do not hold: " + k);
        }
    }
    co_return std::nullopt;
}

Task<ApiResult<std::string>> hash_password_capped(std::shared_ptr<ApiState> state, std::string password, bool wait) {
    std::optional<platform::async::SemaphorePermit> permit;
    if (wait) {
        permit = co_await state->password_verify_permits.acquire();
        if (!permit) co_return std::unexpected(ApiError::service_unavailable("server is shutting down"));
    } else {
        permit = state->password_verify_permits.try_acquire();
        if (!permit) {
            co_return std::unexpected(ApiError::too_many_requests("password hashing is busy; please retry in a moment"));
        }
    }
    auto job_4 = [password = std::move(password)] { return identity::hash_password(password); };
    co_return co_await store_call(std::move(job_4));
}

Task<void> record_user_audit(std::shared_ptr<ApiState> state, std::int64_t actor, std::string action,
                             std::int64_t target, std::optional<nlohmann::json> detail) {
    std::string text_5 = std::string("user:") + std::to_string(target);
    co_await record_entry_audit(std::move(state), actor, std::move(action), std::move(text_5),
                                std::move(detail));
}

Task<void> record_entry_audit(std::shared_ptr<ApiState> state, std::optional<std::int64_t> actor, std::string action,
                              std::string resource, std::optional<nlohmann::json> detail) {
    auto db = state->platform_db;
    auto write = [db, e = identity::AuditEntry{actor, std::move(action), std::move(resource), std::move(detail)}] {
        try {
            (void)db->insert_audit(e);
        } catch (const std::exception&) {
            // An audit failure never changes the answer of a change that is already stored.
        }
    };
    co_await platform::async::blocking(std::move(write));
}

bool is_unique_violation(const ApiError& e) {
    const auto& cause = e.cause();
    std::string chain = cause ? cause->chain_text() : e.message();
    return chain.find("UNIQUE") != std::string::npos || chain.find("unique") != std::string::npos;
}

ApiError map_user_write_error(ApiError e) {
    if (is_unique_violation(e)) return ApiError::conflict("email already in use");
    return e;
}

Task<void> provision_user_workspace(std::shared_ptr<ApiState> state, std::int64_t user_id, std::string source) {
    auto db = state->db;
    struct Picked {
        std::optional<std::string> slug;
        std::optional<std::string> error;
        bool join_failed = false;
    };
    auto pick = [db, user_id]() -> Picked {
        try {
            auto owned = db->workspaces_for_owner(user_id);
            if (!owned) return {std::nullopt, owned.error().chain_text()};
            if (!owned->empty()) return {owned->front().slug, std::nullopt};
            auto created = db->create_workspace(user_id, db::NewWorkspace{"Default", std::nullopt});
            if (!created) return {std::nullopt, created.error().chain_text()};
            return {created->slug, std::nullopt};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string(e.what()), true};
        }
    };
    Picked picked = co_await platform::async::blocking(std::move(pick));
    auto warn = [&](std::string_view message, const std::string& error) {
        korvane::logging::warn(provision_log_target, message,
                               {{"user_id", user_id}, {"source", source}, {"error", error}});
    };
    if (picked.join_failed) {
        warn("user workspace provisioning join failed", *picked.error);
        co_return;
    }
    if (!picked.slug) {
        warn("user default workspace provisioning failed", picked.error.value_or(""));
        co_return;
    }
    auto dirs = ensure_workspace_outputs_dir(*state, user_id, *picked.slug);
    if (!dirs) warn("user workspace directory provisioning failed", dirs.error().chain_text());
}

}  // namespace korvane::api::handlers::accounts
