#include "services/api/handlers/accounts/views.hpp"

namespace korvane::api::handlers::accounts {

UserRow user_row(const identity::UserWithMemberships& u) {
    return UserRow{u.user.id,         u.user.email,      u.user.display_name,
                   u.user.is_admin,   u.user.must_change_password,
                   u.user.created_at, u.user.updated_at, u.role_ids,
                   u.group_ids};
}

InvitationView invitation_view(const identity::UserInvitation& i) {
    return InvitationView{i.id,         i.email,      i.display_name, i.role_id,      i.role_label,
                          i.locale,     i.status,     i.invited_by,   i.expires_at,   i.sent_count,
                          i.last_sent_at, i.created_at, i.updated_at};
}

}  // namespace korvane::api::handlers::accounts
