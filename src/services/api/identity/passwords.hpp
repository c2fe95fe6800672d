// Password hashes (Argon2id PHC strings) and sign-in verification. Every call here costs one Argon2
// computation: run it on the blocking pool, never on a request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "services/api/identity/records.hpp"

namespace korvane::api::identity {

class PlatformDb;

// Stands in for the stored hash when no account matches at sign-in, so the check costs the same.
// Nobody knows its password.
extern const std::string_view DUMMY_PASSWORD_HASH;

// Argon2id, version 19, m=19456 KiB, t=2, p=1, a fresh 16-byte salt, 32-byte digest, PHC text.
Result<std::string> hash_password(std::string_view password);

// Checks `password` against a stored PHC string with the variant, version, parameters and salt it
// names; the digests are compared in constant time. A text that is not a PHC string fails with
// "parse stored password hash: ..." (kind Corruption); other failures "argon2 verify: ...".
Result<bool> verify_password(std::string_view password, std::string_view stored);

// Sign-in: the active account with this address (trimmed, any letter case) whose password matches,
// or nullopt. Exactly one Argon2 verification runs, also for an unknown or missing address. A stored
// hash that cannot be used counts as a mismatch (logged), never as an error; errors are store
// failures and resource failures of Argon2. The store lock is held for the lookup only. A caller
// that bounds concurrent checks holds its permit across this call.
Result<std::optional<User>> verify_login(const PlatformDb& db, std::optional<std::string_view> email,
                                         std::string_view password);

// Whether `password` matches the active account with this address; "active user disappeared" when
// there is none.
Result<bool> verify_user_password(const PlatformDb& db, std::string_view email, std::string_view password);

}  // namespace korvane::api::identity
