#include "services/api/auth/account_requests.hpp"

namespace korvane::api::auth {

KORVANE_RECORD_IMPL(ForgotPasswordReq, "ForgotPasswordReq", skip_unknown,
                    field("email", &ForgotPasswordReq::email))

KORVANE_RECORD_IMPL(ResetPasswordReq, "ResetPasswordReq", skip_unknown,
                    field("token", &ResetPasswordReq::token),
                    field("new_password", &ResetPasswordReq::new_password))

KORVANE_RECORD_IMPL(CreateUserReq, "CreateUserReq", skip_unknown,
                    field("email", &CreateUserReq::email),
                    field("password", &CreateUserReq::password),
                    field("display_name", &CreateUserReq::display_name, skip_if_absent),
                    field("is_admin", &CreateUserReq::is_admin, default_value(false)))

KORVANE_RECORD_IMPL(UpdateUserReq, "UpdateUserReq", skip_unknown,
                    field("email", &UpdateUserReq::email, skip_if_absent),
                    field("display_name", &UpdateUserReq::display_name, skip_if_absent),
                    field("is_admin", &UpdateUserReq::is_admin, skip_if_absent))

}  // namespace korvane::api::auth
