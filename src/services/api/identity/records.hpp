// Records of the identity store: what its operations take and return. `User` and `ApiToken` cross
// the wire and are declared to the records codec; the rest stay inside the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/records/record.hpp"
#include "platform/time/time.hpp"

namespace korvane::api::identity {

using Instant = platform::time::Instant;

// An instant as records carry it: RFC 3339 in UTC ending in "Z", with no fraction, or 3, 6 or 9
// digits, the fewest that hold it exactly. Converts to and from `Instant` implicitly.
struct Timestamp {
    Instant value{};
    Timestamp() = default;
    Timestamp(Instant v) : value(v) {}  // NOLINT(google-explicit-constructor)
    operator Instant() const { return value; }  // NOLINT(google-explicit-constructor)
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The JSON text of an instant, as above.
std::string json_time(Instant t);
Result<Timestamp> read_timestamp(const platform::records::Scalar& value);
platform::json::Value write_timestamp(const Timestamp& t);
KORVANE_SCALAR(Timestamp, "an RFC 3339 time", read_timestamp, write_timestamp)

// The public record of an account; never carries the password hash.
struct User {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> display_name;
    bool is_admin = false;
    bool must_change_password = false;
    Timestamp created_at;
    Timestamp updated_at;
    friend bool operator==(const User&, const User&) = default;
};
KORVANE_RECORD(User, "User", skip_unknown,
    field("id", &User::id),
    field("email", &User::email),
    field("display_name", &User::display_name, skip_if_absent),
    field("is_admin", &User::is_admin),
    field("must_change_password", &User::must_change_password),
    field("created_at", &User::created_at),
    field("updated_at", &User::updated_at))

struct NewUser {
    std::string email;
    std::string password_hash;  // a PHC string made by hash_password
    std::optional<std::string> display_name;
    bool is_admin = false;
    std::string preferred_locale = "ru";
    bool must_change_password = false;
};

// An absent field keeps the stored value.
struct UserPatch {
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<bool> is_admin;
};

struct UserChangeOutcome {
    enum class Kind { Changed, NotFound, LastAdmin };
    Kind kind = Kind::NotFound;
    std::optional<User> user;  // set when Changed

    static UserChangeOutcome changed(User u) { return {Kind::Changed, std::move(u)}; }
    static UserChangeOutcome not_found() { return {Kind::NotFound, std::nullopt}; }
    static UserChangeOutcome last_admin() { return {Kind::LastAdmin, std::nullopt}; }
};

struct UserWithMemberships {
    User user;
    std::vector<std::int64_t> role_ids;   // ascending
    std::vector<std::int64_t> group_ids;  // ascending
};

struct MailRecipient {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> display_name;
    std::string locale;  // "en" or "ru"
};

// An account with its stored password hash, for sign-in only.
struct UserSecret {
    User user;
    std::string password_hash;
};

// What a registration made: the account and whether it was the first one (then an administrator).
struct RegisteredUser {
    User user;
    bool bootstrap = false;
};

struct Session {
    std::string token_hash;  // SHA-256 of the raw token, lower-case hex; also the public id
    std::int64_t user_id = 0;
    Timestamp created_at;
    Timestamp expires_at;
    Timestamp last_used_at;
    std::optional<std::string> user_agent;
    std::optional<std::string> ip;
    friend bool operator==(const Session&, const Session&) = default;
};

struct NewSession {
    std::string token_hash;
    std::int64_t user_id = 0;
    Instant expires_at{};
    std::optional<std::string> user_agent;
    std::optional<std::string> ip;
};

struct SessionWithUser {
    Session session;
    User user;
};

struct NewApiToken {
    std::int64_t user_id = 0;
    std::string name;
    std::string token_hash;  // SHA-256 of the raw token, lower-case hex
    std::vector<std::string> scopes;
    std::optional<Instant> expires_at;
};

// The public record of a personal access token; never carries the raw token or its hash.
struct ApiToken {
    std::int64_t id = 0;
    std::string name;
    std::vector<std::string> scopes;
    Timestamp created_at;
    std::optional<Timestamp> last_used_at;
    std::optional<Timestamp> expires_at;
    friend bool operator==(const ApiToken&, const ApiToken&) = default;
};
KORVANE_RECORD(ApiToken, "ApiToken", skip_unknown,
    field("id", &ApiToken::id),
    field("name", &ApiToken::name),
    field("scopes", &ApiToken::scopes),
    field("created_at", &ApiToken::created_at),
    field("last_used_at", &ApiToken::last_used_at, skip_if_absent),
    field("expires_at", &ApiToken::expires_at, skip_if_absent))

// The owner of a live token and the capability keys the token is limited to.
struct TokenOwner {
    User user;
    std::vector<std::string> scopes;
};

struct PasswordChangeOutcome {
    enum class Kind { Completed, NotFound, NotRequired, SessionInvalid };
    Kind kind = Kind::NotFound;
    std::optional<User> user;  // set when Completed
};

}  // namespace korvane::api::identity
