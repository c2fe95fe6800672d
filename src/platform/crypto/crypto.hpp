// Platform crypto: digests, MACs, secure randomness, constant-time comparison and the byte-to-text
// forms of secrets (lower-case hex, unpadded base64url). Depends on platform/base and OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes.
Digest sha256(std::string_view bytes);
// SHA-256 of bytes that arrive in pieces: the same digest as `sha256` of their concatenation.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&& o) noexcept;
    Sha256& operator=(Sha256&& o) noexcept;
    ~Sha256();

    void update(std::string_view bytes);
    // Ends the hash; a later update starts nothing new and a second finish is not allowed.
    Digest finish();

private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

// HMAC-SHA256 of `data` under `key`.
Digest hmac_sha256(std::string_view key, std::string_view data);

// Bytes from the operating system's secure random source. The source is required to work: a failure
// ends the process rather than hand out predictable secrets.
void random_fill(void* out, std::size_t len);
std::string random_bytes(std::size_t len);
std::uint64_t random_u64();
// A uniform index in [0, bound) without modulo bias; bound > 0.
std::uint64_t random_below(std::uint64_t bound);

// Equal length and equal bytes; the time taken depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const Digest& d);
// The URL-safe alphabet of RFC 4648 section 5, without padding.
std::string base64url_encode(std::string_view bytes);
// Strict inverse: refuses padding, characters outside the alphabet, a length of 1 mod 4 and
// non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

inline std::string_view as_chars(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace korvane::platform::crypto
