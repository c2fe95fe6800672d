// Records of the identity store's administration side: directory groups, roles, the audit log,
// invitations, password-reset tokens, the mail settings and the mail outbox.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_log/event_log.hpp"
#include "platform/base/error.hpp"
#include "platform/records/record.hpp"
#include "platform/time/time.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api::identity {

// Sealing with the master key, handed in by the caller so the store holds no key material:
// plaintext and associated data in, nonce + ciphertext + tag out.
using Seal = std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t> plaintext,
                                                             std::string_view associated_data)>;

// The associated data of a "password_reset" payload (sealed by create_password_reset): its row's kind
// and user, so a payload moved to another row or account does not open. Invitation and notification
// payloads arrive sealed by their callers.
std::string outbox_payload_associated_data(std::string_view kind, std::optional<std::int64_t> user_id);
// The associated data of an invitation mail payload, shared by the invitation and its reminder.
std::string_view invitation_payload_associated_data();
// The associated data of the sealed SMTP password.
std::string_view mail_password_associated_data();

// ---- Directory groups ----

struct UserGroup {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    bool is_system = false;
    bool members_visible = true;
    std::int64_t member_count = 0;
    Timestamp created_at;
    Timestamp updated_at;
};
KORVANE_RECORD(UserGroup, "UserGroup", skip_unknown,
    field("id", &UserGroup::id),
    field("name", &UserGroup::name),
    field("description", &UserGroup::description, skip_if_absent),
    field("is_system", &UserGroup::is_system),
    field("members_visible", &UserGroup::members_visible),
    field("member_count", &UserGroup::member_count),
    field("created_at", &UserGroup::created_at),
    field("updated_at", &UserGroup::updated_at))

struct UserDirectoryGroup {
    std::int64_t id = 0;
    std::string name;
};
KORVANE_RECORD(UserDirectoryGroup, "UserDirectoryGroup", skip_unknown,
    field("id", &UserDirectoryGroup::id),
    field("name", &UserDirectoryGroup::name))

struct UserDirectoryEntry {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> display_name;
    std::vector<UserDirectoryGroup> groups;
};
KORVANE_RECORD(UserDirectoryEntry, "UserDirectoryEntry", skip_unknown,
    field("id", &UserDirectoryEntry::id),
    field("email", &UserDirectoryEntry::email),
    field("display_name", &UserDirectoryEntry::display_name, skip_if_absent),
    field("groups", &UserDirectoryEntry::groups))

enum class GroupDeleteOutcome { Deleted, NotFound, SystemGroup };
enum class GroupMemberAddOutcome { Added, UserNotFound, GroupNotFound };

// ---- Roles ----

struct Role {
    std::int64_t id = 0;
    std::string name;
    std::string label;
    std::optional<std::string> description;
    bool is_system = false;
    std::vector<std::string> capabilities;  // ascending
};
KORVANE_RECORD(Role, "Role", skip_unknown,
    field("id", &Role::id),
    field("name", &Role::name),
    field("label", &Role::label),
    field("description", &Role::description, skip_if_absent),
    field("is_system", &Role::is_system),
    field("capabilities", &Role::capabilities))

// A role as the signed-in user's status lists it.
struct RoleAssigned {
    std::int64_t id = 0;
    std::string name;
    std::string label;
    std::optional<std::string> description;
    bool is_system = false;
    std::vector<std::string> capabilities;
    static RoleAssigned of(Role r) {
        return {r.id, std::move(r.name), std::move(r.label), std::move(r.description), r.is_system,
                std::move(r.capabilities)};
    }
};
KORVANE_RECORD(RoleAssigned, "RoleAssigned", skip_unknown,
    field("id", &RoleAssigned::id),
    field("name", &RoleAssigned::name),
    field("label", &RoleAssigned::label),
    field("description", &RoleAssigned::description, skip_if_absent),
    field("is_system", &RoleAssigned::is_system),
    field("capabilities", &RoleAssigned::capabilities))

struct NewRole {
    std::string name;
    std::string label;
    std::vector<std::string> capabilities;
    std::optional<std::string> description;
};

// An absent field keeps the stored value; a present capability list, even empty, replaces the list.
struct RoleChanges {
    std::optional<std::string> label;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> capabilities;
};

enum class RoleDeleteOutcome { Deleted, NotFound, SystemRole };
enum class RoleAssignOutcome { Assigned, UserNotFound, RoleNotFound };

// Whether a role may hold the key: one of the menu or action capabilities, compared exactly.
bool is_accepted_capability(std::string_view key);

// The keys a role write would newly give (accepted, not already on the role, each once) that the
// granter does not hold, ascending. Empty: the write grants nothing beyond the granter's own keys.
std::vector<std::string> capabilities_beyond(const std::vector<std::string>& requested,
                                             const std::vector<std::string>& current,
                                             const std::vector<std::string>& held);

// ---- Audit log ----

struct AuditEntry {
    std::optional<std::int64_t> actor_user_id;
    std::string action;
    std::optional<std::string> resource;
    std::optional<nlohmann::json> detail;

    static AuditEntry make(std::int64_t actor_user_id, std::string action, std::string resource) {
        return AuditEntry{actor_user_id, std::move(action), std::move(resource), std::nullopt};
    }
    AuditEntry with_detail(nlohmann::json value) && {
        detail = std::move(value);
        return std::move(*this);
    }
};

struct AuditEvent {
    std::int64_t id = 0;
    Timestamp ts;
    std::optional<std::int64_t> actor_user_id;
    std::string action;
    std::optional<std::string> resource;
    std::optional<nlohmann::json> detail;
};
KORVANE_RECORD(AuditEvent, "AuditEvent", skip_unknown,
    field("id", &AuditEvent::id),
    field("ts", &AuditEvent::ts),
    field("actor_user_id", &AuditEvent::actor_user_id, skip_if_absent),
    field("action", &AuditEvent::action),
    field("resource", &AuditEvent::resource, skip_if_absent),
    field("detail", &AuditEvent::detail, skip_if_absent))

// The ledger schema an action is mirrored to, by its first dotted segment; nullopt: not mirrored.
std::optional<std::string_view> audit_event_schema(std::string_view action);

// The ledger-only event that mirrors a stored entry; nullopt when its action has no schema.
std::optional<event_log::Event> audit_ledger_event(const AuditEntry& entry, std::int64_t audit_id);

// ---- Invitations ----

struct UserInvitation {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> display_name;
    std::int64_t role_id = 0;
    std::string role_label;
    std::string locale;
    std::string status;
    std::optional<std::int64_t> invited_by;
    Timestamp expires_at;
    std::int64_t sent_count = 0;
    std::optional<Timestamp> last_sent_at;
    Timestamp created_at;
    Timestamp updated_at;
};
KORVANE_RECORD(UserInvitation, "UserInvitation", skip_unknown,
    field("id", &UserInvitation::id),
    field("email", &UserInvitation::email),
    field("display_name", &UserInvitation::display_name, skip_if_absent),
    field("role_id", &UserInvitation::role_id),
    field("role_label", &UserInvitation::role_label),
    field("locale", &UserInvitation::locale),
    field("status", &UserInvitation::status),
    field("invited_by", &UserInvitation::invited_by),
    field("expires_at", &UserInvitation::expires_at),
    field("sent_count", &UserInvitation::sent_count),
    field("last_sent_at", &UserInvitation::last_sent_at, skip_if_absent),
    field("created_at", &UserInvitation::created_at),
    field("updated_at", &UserInvitation::updated_at))

struct NewInvitation {
    std::string email;
    std::string locale;
    std::string token_hash;
    std::vector<std::uint8_t> payload_secret;  // sealed by the caller
    std::optional<std::string> display_name;
    std::int64_t role_id = 0;
    std::int64_t invited_by = 0;
    Instant expires_at{};
};

struct NewTemporaryUser {
    std::string email;
    std::string password_hash;
    std::string locale;
    std::optional<std::string> display_name;
};

enum class InvitationUpdateOutcome { Done, NotFound, NotPending };

struct InvitationAcceptOutcome {
    enum Kind { Accepted, InvalidToken, Expired, EmailInUse, RoleUnavailable };
    Kind kind = InvalidToken;
    std::optional<User> user;  // Accepted
    std::int64_t invitation_id = 0;
};

struct TemporaryUserOutcome {
    enum Kind { Created, EmailInUse, RoleUnavailable };
    Kind kind = EmailInUse;
    std::optional<User> user;  // Created
};

// ---- Password reset tokens ----

struct PasswordResetRequestOutcome {
    enum Kind { Queued, Skipped };
    Kind kind = Skipped;
    std::int64_t outbox_id = 0;  // Queued
};

struct PasswordResetConsumeOutcome {
    enum Kind { Consumed, Rejected };
    Kind kind = Rejected;
    std::int64_t user_id = 0;  // Consumed
};

// ---- Mail settings ----

// The readable settings: never the password, only whether one is stored. Also the input of a save,
// whose password_set is ignored.
struct MailConfigView {
    bool enabled = false;
    std::string host;
    std::int64_t port = 587;
    std::optional<std::string> username;
    bool password_set = false;
    std::string tls_mode = "starttls";
    std::string from_address;
    std::optional<std::string> from_display_name;
    std::optional<std::string> reply_to;
    std::optional<std::string> reset_url_base;
    std::int64_t timeout_secs = 15;
};
KORVANE_RECORD(MailConfigView, "MailConfigView", skip_unknown,
    field("enabled", &MailConfigView::enabled),
    field("host", &MailConfigView::host),
    field("port", &MailConfigView::port),
    field("username", &MailConfigView::username),
    field("password_set", &MailConfigView::password_set),
    field("tls_mode", &MailConfigView::tls_mode),
    field("from_address", &MailConfigView::from_address),
    field("from_display_name", &MailConfigView::from_display_name),
    field("reply_to", &MailConfigView::reply_to),
    field("reset_url_base", &MailConfigView::reset_url_base),
    field("timeout_secs", &MailConfigView::timeout_secs))

struct MailPasswordKeep {};
struct MailPasswordClear {};
// The clear password; the store seals it before writing.
struct MailPasswordSet {
    std::string password;
};
using MailPasswordChange = std::variant<MailPasswordKeep, MailPasswordClear, MailPasswordSet>;

// ---- Mail outbox ----

struct ClaimedOutboxMessage {
    std::int64_t id = 0;
    std::string kind;
    std::optional<std::int64_t> user_id;  // with kind, the payload's associated data
    std::vector<std::uint8_t> payload_secret;
    std::int64_t attempts = 0;  // including this claim
    std::string lease_token;
};

// The secret-free view of one outbox row.
struct MailOutboxItem {
    std::int64_t id = 0;
    std::string kind;
    std::string recipient;
    std::string status;
    std::int64_t attempts = 0;
    Timestamp next_attempt_at;
    std::optional<Timestamp> lease_expires_at;
    std::optional<std::string> last_error;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> sent_at;
    std::optional<Timestamp> reset_expires_at;
};
KORVANE_RECORD(MailOutboxItem, "MailOutboxItem", skip_unknown,
    field("id", &MailOutboxItem::id),
    field("kind", &MailOutboxItem::kind),
    field("recipient", &MailOutboxItem::recipient),
    field("status", &MailOutboxItem::status),
    field("attempts", &MailOutboxItem::attempts),
    field("next_attempt_at", &MailOutboxItem::next_attempt_at),
    field("lease_expires_at", &MailOutboxItem::lease_expires_at, skip_if_absent),
    field("last_error", &MailOutboxItem::last_error, skip_if_absent),
    field("created_at", &MailOutboxItem::created_at),
    field("updated_at", &MailOutboxItem::updated_at),
    field("sent_at", &MailOutboxItem::sent_at, skip_if_absent),
    field("reset_expires_at", &MailOutboxItem::reset_expires_at, skip_if_absent))

enum class OutboxRetryOutcome { Requeued, NotFound, NotDead, ExpiresTooSoon, Undeliverable };

}  // namespace korvane::api::identity
