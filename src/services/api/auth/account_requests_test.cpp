#include "services/api/auth/account_requests.hpp"

#include <gtest/gtest.h>

namespace korvane::api::auth {
namespace {

namespace rec = platform::records;

template <class T>
std::string refusal(std::string_view body) {
    auto r = rec::read_json_record<T>(body);
    return r ? std::string("accepted") : r.error().message();
}

TEST(AccountRequests, ReadersRefuseDuplicatesAndMissingFields) {
    EXPECT_NE(refusal<ForgotPasswordReq>(R"({"email":"a@x.io","email":"a@x.io"})").find("duplicate field `email`"),
              std::string::npos);
    EXPECT_NE(refusal<ResetPasswordReq>(R"({"token":"t"})").find("missing field `new_password`"), std::string::npos);
    EXPECT_NE(refusal<CreateUserReq>(R"({"email":"a@x.io"})").find("missing field `password`"), std::string::npos);
    EXPECT_EQ(refusal<CreateUserReq>(R"({"email":"a","password":"p","is_admin":null})") == "accepted", false);
    EXPECT_EQ(refusal<ForgotPasswordReq>(R"({"email":5})") == "accepted", false);
    EXPECT_EQ(refusal<ForgotPasswordReq>(R"("a@x.io")") == "accepted", false);
}

TEST(AccountRequests, ReadersSkipUndeclaredKeysAndFillAbsentFields) {
    auto c = rec::read_json_record<CreateUserReq>(R"({"email":"a@x.io","password":"pw","is_admin":true,"extra":[1,{"x":2}]})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->display_name, std::nullopt);
    EXPECT_TRUE(c->is_admin);
    auto d = rec::read_json_record<CreateUserReq>(R"({"email":"a@x.io","password":"pw"})");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->is_admin);

    for (std::string_view body : {"{}", R"({"display_name":null})"}) {
        auto u = rec::read_json_record<UpdateUserReq>(body);
        ASSERT_TRUE(u) << body;
        EXPECT_FALSE(u->email || u->display_name || u->is_admin) << body;
    }
    auto n = rec::read_json_record<UpdateUserReq>(R"({"is_admin":null})");
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->is_admin);

    auto arr = rec::read_json_record<ResetPasswordReq>(R"(["tok","new password"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->new_password, "new password");
}

}  // namespace
}  // namespace korvane::api::auth
