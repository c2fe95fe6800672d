// Authentication building blocks of the API server: the master key for secrets at rest, credential
// formats, delegation tokens, the login rate limiter, the client-address rule and account request
// records. Depends on platform layers only (no store, no server state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/env/env.hpp"

namespace korvane::api::auth {

// The 32-byte key that seals the secrets the stores must read back in clear. Sealed blob layout:
// nonce (24 bytes, fresh per seal) | ciphertext | tag (16 bytes), XChaCha20-Poly1305.
class MasterKey {
public:
    static constexpr std::size_t key_size = 32;
    static constexpr std::size_t nonce_size = 24;
    static constexpr std::size_t tag_size = 16;

    explicit MasterKey(const std::array<std::uint8_t, key_size>& key);
    ~MasterKey();
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;

    // Reads KORVANE_SECRET_KEY_FILE, else KORVANE_SECRET_KEY. nullptr: no key configured; an error:
    // the server must not start. KORVANE_SECRET_KEY is removed from the environment once read, so
    // child processes never inherit it.
    static Result<std::shared_ptr<const MasterKey>> from_env(platform::env::Env& env = platform::env::Env::system());

    Result<std::string> seal(std::string_view plaintext, std::string_view associated_data = {}) const;
    Result<std::string> open(std::string_view blob, std::string_view associated_data = {}) const;

private:
    std::array<std::uint8_t, key_size> key_;
};

// Decodes key text: hex digits, two per byte, exactly 32 bytes.
Result<std::array<std::uint8_t, MasterKey::key_size>> decode_master_key_hex(std::string_view text);

// The service token of a supervised service is stored sealed, bound to its service id, as the
// base64url text of the blob (the services table keeps it in a TEXT column).
std::string svc_token_ad(std::string_view service_id);
Result<std::string> seal_svc_token(const MasterKey& key, std::string_view service_id, std::string_view token);
Result<std::string> open_svc_token(const MasterKey& key, std::string_view service_id, std::string_view sealed);

}  // namespace korvane::api::auth
