// The exact forms of credentials: temporary passwords, the session cookie, personal access tokens,
// random one-time tokens, the stored hash of bearer secrets, the e-mail forms the limiters and
// sign-in use, and the password policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace korvane::api::auth {

inline constexpr std::string_view session_cookie_name = "korvane_session";
inline constexpr std::string_view pat_prefix = "kr_pat_";
// Upper-case letters without I and O, lower-case without l, digits 2 to 9.
inline constexpr std::string_view temporary_password_alphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// 12 characters with at least one of each class, uniformly shuffled.
std::string generate_temporary_password();

// The set-cookie values that store and remove the session cookie.
std::string session_cookie(std::string_view token, std::int64_t max_age_seconds, bool secure);
std::string clear_session_cookie(bool secure);

// "kr_pat_" + 43 base64url characters of 32 random bytes.
std::string new_personal_access_token();
// 43 base64url characters of 32 random bytes (session, reset and invitation tokens).
std::string new_random_token();

// The stored form of a bearer secret: SHA-256 as 64 lower-case hex digits.
std::string hex_lower(std::string_view bytes);
inline std::string hash_token(std::string_view token) { return hex_lower(token); }

// New passwords are 8 to 1024 bytes, never trimmed; InvalidInput with the policy's message otherwise.
inline constexpr std::size_t min_password_bytes = 8;
inline constexpr std::size_t max_password_bytes = 1024;
Status check_password_policy(std::string_view password);

// An address accounts may hold: 3 to 254 bytes after trimming, split at its last "@" into a
// dot-atom or quoted local part and a domain name, an address literal, or an internationalised
// domain name whose ASCII form is a domain name.
bool is_valid_email(std::string_view email);

// Full Unicode lower-casing (root locale); invalid UTF-8 is returned unchanged.
std::string unicode_lower(std::string_view text);

// The address a sign-in or reset request names: trimmed and lower-cased, when it is 1 to 254 bytes
// after trimming; nothing otherwise.
std::optional<std::string> normalize_request_email(std::string_view email);
// The subject the login and reset limiters count under: the normalised address, or the shared
// "<invalid-email>".
inline constexpr std::string_view invalid_email_subject = "<invalid-email>";
std::string rate_limit_subject(std::string_view email);

}  // namespace korvane::api::auth
