// The answer records of the account endpoints that differ from the stores' own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/records/record.hpp"
#include "services/api/identity/admin_records.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api::handlers::accounts {

using identity::Timestamp;

// One entry of the manager's list: the account, then its role and group ids.
struct UserRow {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> display_name;
    bool is_admin = false;
    bool must_change_password = false;
    Timestamp created_at;
    Timestamp updated_at;
    std::vector<std::int64_t> role_ids;
    std::vector<std::int64_t> group_ids;
};
KORVANE_RECORD(UserRow, "UserRow", skip_unknown,
    field("id", &UserRow::id),
    field("email", &UserRow::email),
    field("display_name", &UserRow::display_name, skip_if_absent),
    field("is_admin", &UserRow::is_admin),
    field("must_change_password", &UserRow::must_change_password),
    field("created_at", &UserRow::created_at),
    field("updated_at", &UserRow::updated_at),
    field("role_ids", &UserRow::role_ids),
    field("group_ids", &UserRow::group_ids))

UserRow user_row(const identity::UserWithMemberships& u);

// An invitation as the API shows it: absent values written as null.
struct InvitationView {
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
KORVANE_RECORD(InvitationView, "UserInvitation", skip_unknown,
    field("id", &InvitationView::id),
    field("email", &InvitationView::email),
    field("display_name", &InvitationView::display_name),
    field("role_id", &InvitationView::role_id),
    field("role_label", &InvitationView::role_label),
    field("locale", &InvitationView::locale),
    field("status", &InvitationView::status),
    field("invited_by", &InvitationView::invited_by),
    field("expires_at", &InvitationView::expires_at),
    field("sent_count", &InvitationView::sent_count),
    field("last_sent_at", &InvitationView::last_sent_at),
    field("created_at", &InvitationView::created_at),
    field("updated_at", &InvitationView::updated_at))

InvitationView invitation_view(const identity::UserInvitation& i);

// Path parameters.
struct UserPath {
    std::int64_t id = 0;
};
KORVANE_RECORD(UserPath, "UserPath", skip_unknown, field("id", &UserPath::id))

struct UserRolePath {
    std::int64_t id = 0;
    std::int64_t role_id = 0;
};
KORVANE_RECORD(UserRolePath, "UserRolePath", skip_unknown, field("id", &UserRolePath::id),
               field("role_id", &UserRolePath::role_id))

struct UserGroupPath {
    std::int64_t id = 0;
    std::int64_t group_id = 0;
};
KORVANE_RECORD(UserGroupPath, "UserGroupPath", skip_unknown, field("id", &UserGroupPath::id),
               field("group_id", &UserGroupPath::group_id))

}  // namespace korvane::api::handlers::accounts
