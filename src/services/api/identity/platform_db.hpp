// The identity store over platform.db: accounts, passwords, sessions, personal access tokens, roles
// and capabilities, groups, invitations, password resets, mail settings, the mail outbox and the
// audit log. Depends on platform/sqlite, platform/time, platform/env and platform/records.
//
// Every operation is blocking and holds the store's one lock for its whole run: call it on the
// blocking pool. Times are stored in the one fixed-width UTC form (`platform::time::stored`), so SQL
// compares them as text. A missing target or a refusal is a value of a successful call; errors are
// store failures, with SQLite's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "services/api/identity/admin_records.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api::identity {

// A session ends this long after its last recorded use, whatever its expiry says.
inline constexpr std::chrono::seconds SESSION_IDLE_WINDOW{604'800};

// The longest lifetime a personal access token may be given.
inline constexpr std::int64_t MAX_TOKEN_LIFETIME_DAYS = 36'500;

// The expiry of a token made at `now` with this lifetime: none when absent, zero or negative; more
// than MAX_TOKEN_LIFETIME_DAYS is invalid input.
Result<std::optional<Instant>> api_token_expiry(std::optional<std::int64_t> expires_in_days, Instant now);

class PlatformDb {
    platform::sqlite::Store store_;
    platform::env::Env* env_ = nullptr;

public:
    PlatformDb() = default;

    // Opens (creating the file and its directory when missing) and brings any earlier layout up to
    // the current schema; idempotent, so it runs at every start. `env` supplies the clock and the
    // directory creation.
    static Result<PlatformDb> open(const std::string& path, platform::env::Env& env = platform::env::system_env());

    bool valid() const { return store_.valid(); }
    const platform::sqlite::Store& store() const { return store_; }
    // The store's clock, cut to the microseconds the stored form keeps.
    Instant now() const;

    // ---- Capabilities and system roles (seeded at start, after open) ----
    // The catalogue, the member role, the preset roles and the one-shot seed revisions.
    Status seed_capabilities_and_roles() const;
    // Gives the member role to every active non-administrator without any role; returns how many.
    Result<std::int64_t> backfill_member_role() const;
    // Makes the built-in user's own role carry exactly `keys` (those in the catalogue) and makes it
    // that user's only role.
    Status ensure_builtin_viewer_role(const std::vector<std::string>& keys, std::int64_t user_id) const;
    // Action keys, sorted and distinct: every key for an administrator; otherwise those of the
    // user's roles that are in the action catalogue, plus services.use and tools.run.
    Result<std::vector<std::string>> user_capabilities(const User& user) const;
    // Menu keys, sorted and distinct; the whole menu when the roles grant none.
    Result<std::vector<std::string>> user_menu_capabilities(const User& user) const;
    Result<bool> user_has_capability(const User& user, std::string_view key) const;

    // ---- Users ----
    Result<std::optional<User>> user_by_id(std::int64_t id) const;
    // The address is trimmed; letter case is ignored.
    Result<std::optional<User>> user_by_email(std::string_view email) const;
    // The one read of a password hash: sign-in and the start-up account check.
    Result<std::optional<UserSecret>> users_by_email_secret(std::string_view email) const;
    // Active accounts, leaving out the one with `except_email` (the built-in account, which nobody
    // signs into and which must not end the bootstrap).
    Result<std::int64_t> count_users(std::string_view except_email = {}) const;
    // Stores the address trimmed and the display name as given. A taken address (also one of a
    // deleted account, in any letter case) fails with SQLite's "UNIQUE constraint failed" text.
    Result<User> create_user(const NewUser& user) const;
    // Registration in one write transaction: on a store without active accounts the account is made
    // an administrator (bootstrap); otherwise, only when `caller_is_admin`, an ordinary account that
    // holds the member role. nullopt: not bootstrap and the caller may not register; nothing written.
    // `user.is_admin` is ignored; the account with `except_email` does not count as existing.
    Result<std::optional<RegisteredUser>> create_first_admin_or_user(const NewUser& user, bool caller_is_admin,
                                                                     std::string_view except_email = {}) const;
    // The built-in account used at start: found by address (its display name set to `display_name`
    // when it differs), or created as a non-administrator whose password is a random UUID nobody is
    // told. A hashing failure is an error.
    Result<User> ensure_builtin_user(std::string_view email, std::string_view display_name) const;
    // One transaction; demoting the last active administrator answers LastAdmin and writes nothing.
    // A changed address (ignoring letter case) spends the user's reset tokens and retires reset mail.
    Result<UserChangeOutcome> update_user(std::int64_t id, const UserPatch& patch) const;
    // Soft delete in one transaction: sessions deleted, tokens revoked, reset tokens spent, reset
    // mail retired; the last active administrator answers LastAdmin.
    Result<UserChangeOutcome> delete_user(std::int64_t id) const;
    // Active users ascending by id, with their role and group ids.
    Result<std::vector<UserWithMemberships>> list_users_with_memberships() const;
    // Display label (display name, else address) of each active user among `ids`.
    Result<std::map<std::int64_t, std::string>> users_by_ids(std::span<const std::int64_t> ids) const;
    // Locale "en" only when stored exactly so, else "ru".
    Result<std::optional<MailRecipient>> mail_recipient(std::int64_t id) const;
    // Administrators find every active user; others themselves and members of a shared group whose
    // members are visible.
    Result<std::optional<User>> directory_user_by_email(std::int64_t viewer_id, bool viewer_is_admin,
                                                        std::string_view email) const;

    // ---- Passwords (each replacement ends the user's other access in the same transaction) ----
    // Sets a temporary password that must be changed; every session ends. nullopt: no active user.
    Result<std::optional<User>> set_temporary_password(std::int64_t user_id, std::string_view password_hash) const;
    // The user's own change after a temporary password; the session `session_hash` survives.
    Result<PasswordChangeOutcome> complete_required_password_change(std::int64_t user_id, std::string_view session_hash,
                                                                    std::string_view password_hash) const;
    // false: no active user has the id.
    Result<bool> admin_reset_password(std::int64_t user_id, std::string_view password_hash) const;

    // ---- Sessions (by the SHA-256 hex of the raw token) ----
    Result<Session> create_session(const NewSession& session) const;
    // Restarts the idle window; never moves the expiry; no error for an unknown hash.
    Status touch_session(std::string_view token_hash) const;
    // The live session with its active user; does not record the use.
    Result<std::optional<SessionWithUser>> session_with_user(std::string_view token_hash) const;
    // Live sessions, most recently used first.
    Result<std::vector<Session>> sessions_for_user(std::int64_t user_id) const;
    Result<bool> delete_session(std::string_view token_hash) const;
    // Only a session of this user is deleted.
    Result<bool> delete_user_session(std::int64_t user_id, std::string_view token_hash) const;
    Result<std::int64_t> delete_sessions_for_user(std::int64_t user_id) const;
    // Deletes every session that is no longer live; returns how many.
    Result<std::int64_t> purge_sessions() const;

    // ---- Personal access tokens (stored by hash only) ----
    // A taken hash or an unknown owner fails with SQLite's constraint text.
    Result<ApiToken> create_api_token(const NewApiToken& token) const;
    // true when this call revoked it (expired ones included); false for unknown, foreign or revoked.
    Result<bool> revoke_api_token(std::int64_t user_id, std::int64_t token_id) const;
    // The live token's active owner and scopes; stamps its last use.
    Result<std::optional<TokenOwner>> user_for_api_token(std::string_view token_hash) const;
    // Live tokens, newest first.
    Result<std::vector<ApiToken>> list_api_tokens(std::int64_t user_id) const;

    // ==== Groups, roles, audit, invitations, password resets, mail settings, outbox ====
    // (declarations below this line belong to those operations)
    // Records in admin_records.hpp.

    // Directory groups. No explicit transactions; each call holds the lock for its whole run.
    Result<std::vector<UserGroup>> list_user_groups() const;
    Result<UserGroup> create_user_group(std::string_view name, const std::optional<std::string>& description,
                                        bool members_visible) const;
    Result<GroupDeleteOutcome> delete_user_group(std::int64_t group_id) const;
    Result<std::optional<UserGroup>> set_user_group_members_visible(std::int64_t group_id, bool members_visible) const;
    Result<GroupMemberAddOutcome> add_user_group_member(std::int64_t user_id, std::int64_t group_id,
                                                        std::int64_t acting_user_id) const;
    Result<bool> remove_user_group_member(std::int64_t user_id, std::int64_t group_id) const;
    // Other active users the viewer may see: everyone when see_all, else those sharing a group
    // whose members are visible.
    Result<std::vector<UserDirectoryEntry>> user_directory(std::int64_t viewer_id, bool see_all) const;

    // Roles. Writes run in one transaction. With `granter_keys`, a write that would newly give an
    // accepted key outside them fails (permission denied, code "capability_not_held") and writes nothing.
    Result<std::vector<Role>> list_roles() const;
    Result<Role> create_role(const NewRole& role,
                             const std::optional<std::vector<std::string>>& granter_keys = std::nullopt) const;
    Result<std::optional<Role>> update_role(std::int64_t role_id, const RoleChanges& changes,
                                            const std::optional<std::vector<std::string>>& granter_keys =
                                                std::nullopt) const;
    Result<RoleDeleteOutcome> delete_role(std::int64_t role_id) const;
    Result<std::vector<Role>> roles_of_user(std::int64_t user_id) const;
    Result<RoleAssignOutcome> assign_role(std::int64_t user_id, std::int64_t role_id) const;
    Status assign_member_role(std::int64_t user_id) const;
    Result<bool> unassign_role(std::int64_t user_id, std::int64_t role_id) const;
    Result<std::vector<std::string>> role_capabilities(std::int64_t role_id) const;
    Result<std::optional<Role>> role_by_id(std::int64_t role_id) const;

    // Audit log. insert_audit also mirrors the entry to the event ledger when its action has a schema.
    Result<std::int64_t> insert_audit(const AuditEntry& entry) const;
    Result<std::vector<AuditEvent>> list_audit(const std::optional<std::string>& action_prefix,
                                               std::int64_t limit) const;
    Result<std::uint64_t> purge_audit_older_than(std::int64_t retention_days) const;

    // Invitations. Expired pending invitations are swept by the writing calls and the list.
    Result<UserInvitation> create_invitation(const NewInvitation& invitation) const;
    Result<InvitationUpdateOutcome> resend_invitation(std::int64_t invitation_id, std::string_view token_hash,
                                                      platform::time::Instant expires_at,
                                                      std::span<const std::uint8_t> payload_secret) const;
    Result<InvitationUpdateOutcome> revoke_invitation(std::int64_t invitation_id) const;
    Result<std::optional<UserInvitation>> invitation_by_token_hash(std::string_view token_hash) const;
    Result<std::optional<UserInvitation>> invitation_by_id(std::int64_t invitation_id) const;
    // Whether a pending invitation carries this token hash, expired or not; no sweep, no write. Lets
    // accept skip the costly password hash for a token that cannot succeed.
    Result<bool> has_pending_invitation(std::string_view token_hash) const;
    Result<std::vector<UserInvitation>> list_invitations() const;
    Result<InvitationAcceptOutcome> accept_invitation(std::string_view token_hash, std::string_view password_hash,
                                                      const std::optional<std::string>& display_name) const;
    Result<TemporaryUserOutcome> create_user_with_temporary_password(const NewTemporaryUser& user,
                                                                    std::int64_t role_id,
                                                                    std::int64_t granted_by) const;

    // Password-reset tokens: stored as hashes, spent once. The mail payload (clear JSON) is sealed
    // here with `seal`, bound to its outbox row's kind and user.
    Result<PasswordResetRequestOutcome> create_password_reset(std::int64_t user_id, std::string_view token_hash,
                                                              platform::time::Instant expires_at,
                                                              std::string_view recipient,
                                                              std::string_view payload_json,
                                                              const Seal& seal) const;
    Result<bool> password_reset_token_is_valid(std::string_view token_hash) const;
    Result<PasswordResetConsumeOutcome> consume_password_reset(std::string_view token_hash,
                                                               std::string_view new_password_hash) const;
    Result<std::uint64_t> purge_password_reset_tokens() const;

    // Mail settings: one row; the SMTP password is sealed with `seal` and never read back in clear.
    Result<std::optional<MailConfigView>> mail_config() const;
    Status put_mail_config(const MailConfigView& config, const MailPasswordChange& password, const Seal& seal) const;
    Result<std::optional<std::vector<std::uint8_t>>> mail_password_secret() const;

    // Mail outbox: leased claims fenced by the lease token.
    Result<std::optional<ClaimedOutboxMessage>> claim_outbox_message(std::string_view lease_token,
                                                                     std::chrono::seconds lease,
                                                                     std::int64_t max_attempts) const;
    Result<bool> mark_outbox_sent(std::int64_t id, std::string_view lease_token) const;
    Result<bool> mark_outbox_failed(std::int64_t id, std::string_view lease_token, std::string_view error,
                                    platform::time::Instant next_attempt_at, std::int64_t max_attempts) const;
    Result<OutboxRetryOutcome> retry_outbox_message(std::int64_t id, std::chrono::seconds lease) const;
    Result<std::uint64_t> purge_outbox(std::int64_t days) const;
    Result<std::optional<MailOutboxItem>> outbox_item(std::int64_t id) const;
    Result<std::vector<MailOutboxItem>> list_outbox_items(const std::optional<std::string>& status,
                                                          std::int64_t limit, std::int64_t offset) const;
    // Only "dataset_shared"; nullopt when the recipient is gone or changed address (nothing queued).
    Result<std::optional<std::int64_t>> enqueue_notification(std::string_view kind, const MailRecipient& recipient,
                                                             std::span<const std::uint8_t> payload_secret) const;
};

// ---- Helpers on a connection whose lock the caller holds (inside its transaction) ----

// The stored text of an instant.
std::string stored_time(Instant t);
// Stored time text read back; text that does not parse reads as `fallback` (the time of the read).
Instant read_time(std::string_view text, Instant fallback);
// The User of seven columns id, email, display_name, is_admin, created_at, updated_at,
// must_change_password, starting at column `first`.
User user_from_row(const platform::sqlite::Statement& st, int first, Instant now);
// Active administrators.
Result<std::int64_t> count_active_admins(platform::sqlite::Connection& conn);
// Marks every password-reset mail of the user dead, clears its sealed payload and lease, and
// writes `reason` as its last error.
Status retire_password_reset_mail(platform::sqlite::Connection& conn, std::int64_t user_id, std::string_view now_text,
                                  std::string_view reason);

}  // namespace korvane::api::identity
