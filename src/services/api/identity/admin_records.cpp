#include "services/api/identity/admin_records.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "services/api/identity/admin_internal.hpp"
#include "services/api/identity/capabilities.hpp"
#include "services/api/identity/platform_db.hpp"

namespace korvane::api::identity {

std::string outbox_payload_associated_data(std::string_view kind, std::optional<std::int64_t> user_id) {
    return user_id ? fmt::format("mail_outbox/{}/user/{}", kind, *user_id) : fmt::format("mail_outbox/{}", kind);
}

std::string_view invitation_payload_associated_data() { return "mail_outbox/user_invitation"; }

std::string_view mail_password_associated_data() { return "mail_config/password_secret"; }

bool is_accepted_capability(std::string_view key) {
    return is_menu_capability(key) || is_action_capability(key);
}

std::vector<std::string> capabilities_beyond(const std::vector<std::string>& requested,
                                             const std::vector<std::string>& current,
                                             const std::vector<std::string>& held) {
    std::set<std::string> have(current.begin(), current.end());
    have.insert(held.begin(), held.end());
    std::set<std::string> out;
    for (const auto& k : requested) {
        if (is_accepted_capability(k) && !have.contains(k)) out.insert(k);
    }
    return {out.begin(), out.end()};
}

std::optional<std::string_view> audit_event_schema(std::string_view action) {
    std::string_view first = action.substr(0, action.find('.'));
    for (std::string_view s : {"auth", "user", "users", "session", "password", "pat"}) {
        if (first == s) return "auth_event";
    }
    if (first == "dataset" || first == "workspace") return "dataset_event";
    if (first == "grid") return "grid_event";
    if (first == "tool" || first == "tools") return "tool_run_event";
    if (first == "service" || first == "services" || first == "mail") return "service_event";
    return std::nullopt;
}

namespace detail {

std::optional<Instant> read_opt_time(const std::optional<std::string>& text, Instant fallback) {
    if (!text) return std::nullopt;
    return read_time(*text, fallback);
}

std::string trimmed(std::string_view text) { return std::string(platform::text::trim_unicode_ws(text)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

Status retire_invitation_mail(Connection& c, std::int64_t invitation_id, std::string_view now,
                              std::string_view reason) {
    return c.exec(
        "UPDATE mail_outbox SET status='dead', payload_secret=X'', lease_token=NULL, lease_expires_at=NULL, "
        "last_error=?1, updated_at=?2 WHERE invitation_id=?3 AND kind IN ('user_invite','invite_reminder') "
        "AND status IN ('queued','retry','sending')",
        reason, now, invitation_id);
}

}  // namespace detail
}  // namespace korvane::api::identity
