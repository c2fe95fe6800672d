// Request bodies of the account operations. Values are checked and normalised by the handlers;
// the readers only fix names, types, presence and the handling of undeclared keys (skipped).
#pragma once

#include <optional>
#include <string>

#include "platform/records/record.hpp"

namespace korvane::api::auth {

struct ForgotPasswordReq {
    std::string email;
};
KORVANE_RECORD_DECL(ForgotPasswordReq);

struct ResetPasswordReq {
    std::string token;
    std::string new_password;
};
KORVANE_RECORD_DECL(ResetPasswordReq);

struct CreateUserReq {
    std::string email;
    std::string password;
    std::optional<std::string> display_name;
    bool is_admin = false;
};
KORVANE_RECORD_DECL(CreateUserReq);

struct UpdateUserReq {
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<bool> is_admin;
};
KORVANE_RECORD_DECL(UpdateUserReq);

}  // namespace korvane::api::auth
