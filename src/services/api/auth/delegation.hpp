// Delegation tokens: short-lived bearer credentials a supervised service presents to act for one
// user with a restricted scope list. Signed with a key that lives only in the running server.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/records/record.hpp"

namespace korvane::api::auth {

inline constexpr std::string_view delegation_prefix = "pv_fta_";
inline constexpr std::int64_t delegation_lifetime_secs = 600;
inline constexpr std::int64_t delegation_issue_skew_secs = 30;

using DelegationKey = std::array<std::uint8_t, 32>;

// 32 bytes from the secure random source; never stored.
DelegationKey new_delegation_key();

struct DelegationClaims {
    std::uint8_t v = 1;
    std::int64_t sub = 0;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
    std::vector<std::string> scopes;
};
KORVANE_RECORD_DECL(DelegationClaims);

// Whether caller resolution should try the token as a delegation token.
inline bool has_delegation_prefix(std::string_view token) {
    return token.size() > delegation_prefix.size() - 1 && token.starts_with(delegation_prefix);
}

// Checks prefix, signature (before the payload is looked at), claims and time window; the error
// texts are the exact messages of each check ("invalid delegation signature", ...), kind
// Unauthenticated. Pure; `now` in Unix seconds.
Result<DelegationClaims> verify_delegation_token(const DelegationKey& key, std::string_view token, std::int64_t now);

// "pv_fta_" + base64url(claims JSON) + "." + base64url(HMAC-SHA256 of that text). Scopes are sorted
// and de-duplicated; exp = now + 600, saturating.
std::string mint_delegation_token(const DelegationKey& key, std::int64_t user_id, std::vector<std::string> scopes,
                                  std::int64_t now);

}  // namespace korvane::api::auth
