#include "services/api/auth/delegation.hpp"

#include <algorithm>
#include <limits>

#include "platform/crypto/crypto.hpp"

namespace korvane::api::auth {

namespace rec = platform::records;
namespace crypto = platform::crypto;

KORVANE_RECORD_IMPL(DelegationClaims, "DelegationClaims", skip_unknown,
                    field("v", &DelegationClaims::v),
                    field("sub", &DelegationClaims::sub),
                    field("iat", &DelegationClaims::iat),
                    field("exp", &DelegationClaims::exp),
                    field("scopes", &DelegationClaims::scopes, defaulted))

namespace {

std::string_view key_chars(const DelegationKey& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

std::unexpected<Error> refuse(std::string_view message) {
    return std::unexpected(Error(ErrorKind::Unauthenticated, std::string(message)));
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

}  // namespace

DelegationKey new_delegation_key() {
    DelegationKey k{};
    crypto::random_fill(k.data(), k.size());
    return k;
}

Result<DelegationClaims> verify_delegation_token(const DelegationKey& key, std::string_view token, std::int64_t now) {
    if (!token.starts_with(delegation_prefix)) return refuse("not a delegation token");
    std::string_view rest = token.substr(delegation_prefix.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return refuse("malformed delegation token");
    std::string_view payload = rest.substr(0, dot);
    std::string_view signature = rest.substr(dot + 1);

    auto sig = crypto::base64url_decode(signature);
    if (!sig) return refuse("malformed delegation signature");
    auto expected = crypto::hmac_sha256(key_chars(key), payload);
    if (!crypto::constant_time_equal(*sig, crypto::as_chars(expected))) return refuse("invalid delegation signature");

    auto json = crypto::base64url_decode(payload);
    if (!json) return refuse("malformed delegation payload");
    auto claims = rec::read_json_record<DelegationClaims>(*json);
    if (!claims) return refuse("malformed delegation claims");
    if (claims->v != 1 || claims->sub <= 0) return refuse("invalid delegation claims");
    if (claims->iat > saturating_add(now, delegation_issue_skew_secs) || now >= claims->exp) {
        return refuse("expired delegation token");
    }
    return std::move(*claims);
}

std::string mint_delegation_token(const DelegationKey& key, std::int64_t user_id, std::vector<std::string> scopes,
                                  std::int64_t now) {
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
    DelegationClaims c{.v = 1,
                       .sub = user_id,
                       .iat = now,
                       .exp = saturating_add(now, delegation_lifetime_secs),
                       .scopes = std::move(scopes)};
    std::string payload = crypto::base64url_encode(rec::write_json_record(c));
    auto mac = crypto::hmac_sha256(key_chars(key), payload);
    return std::string(delegation_prefix) + payload + "." + crypto::base64url_encode(crypto::as_chars(mac));
}

}  // namespace korvane::api::auth
