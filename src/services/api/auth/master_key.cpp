#include "services/api/auth/master_key.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "platform/crypto/crypto.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

namespace korvane::api::auth {

namespace env = platform::env;
namespace text = platform::text;

namespace {

constexpr std::string_view key_file_var = "KORVANE_SECRET_KEY_FILE";
constexpr std::string_view key_var = "KORVANE_SECRET_KEY";
constexpr std::size_t max_key_file_bytes = 64 * 1024;

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("fatal: libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::shared_ptr<const MasterKey> make_key(const std::array<std::uint8_t, MasterKey::key_size>& k) {
    return std::make_shared<const MasterKey>(k);
}

}  // namespace

MasterKey::MasterKey(const std::array<std::uint8_t, key_size>& key) : key_(key) { ensure_sodium(); }

MasterKey::~MasterKey() { sodium_memzero(key_.data(), key_.size()); }

Result<std::array<std::uint8_t, MasterKey::key_size>> decode_master_key_hex(std::string_view t) {
    if (t.size() % 2 != 0) return fail(ErrorKind::InvalidInput, "master key is not valid hex");
    std::string bytes;
    bytes.reserve(t.size() / 2);
    for (std::size_t i = 0; i < t.size(); i += 2) {
        int hi = hex_value(t[i]);
        int lo = hex_value(t[i + 1]);
        if (hi < 0 || lo < 0) return fail(ErrorKind::InvalidInput, "master key is not valid hex");
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    if (bytes.size() != MasterKey::key_size) {
        return failf(ErrorKind::InvalidInput, "master key must decode to {} bytes, got {}", MasterKey::key_size,
                     bytes.size());
    }
    std::array<std::uint8_t, MasterKey::key_size> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(bytes[i]);
    sodium_memzero(bytes.data(), bytes.size());
    return k;
}

Result<std::shared_ptr<const MasterKey>> MasterKey::from_env(env::Env& e) {
    std::optional<std::string> file_var = e.get_env(key_file_var);
    std::optional<std::string> key_text = e.get_env(key_var);
    // Read once and dropped from the environment whatever happens next: children are this same
    // executable and must not inherit the key.
    if (key_text) e.unset_env(key_var);
    struct Wipe {
        std::optional<std::string>& s;
        ~Wipe() {
            if (s) sodium_memzero(s->data(), s->size());
        }
    } wipe{key_text};

    if (file_var && text::is_valid_utf8(*file_var)) {
        std::string_view path = text::trim_unicode_ws(*file_var);
        if (path.empty()) {
            if (key_text && text::is_valid_utf8(*key_text) && !text::is_blank(*key_text)) {
                korvane::logging::warn("korvane::api::auth",
                                        "KORVANE_SECRET_KEY_FILE is set but blank: KORVANE_SECRET_KEY is ignored and "
                                        "no secrets-at-rest master key is loaded");
            }
            return std::shared_ptr<const MasterKey>();
        }
        auto content = env::read_file(e, std::string(path), max_key_file_bytes);
        if (!content) {
            return std::unexpected(std::move(content.error()).context(fmt::format("reading {} {}", key_file_var, path)));
        }
        struct WipeFile {
            std::string& s;
            ~WipeFile() { sodium_memzero(s.data(), s.size()); }
        } wipe_file{*content};
        if (content->size() == key_size) {
            std::array<std::uint8_t, key_size> k{};
            for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>((*content)[i]);
            auto key = make_key(k);
            sodium_memzero(k.data(), k.size());
            return key;
        }
        if (!text::is_valid_utf8(*content)) {
            return fail(ErrorKind::InvalidInput, "KORVANE_SECRET_KEY_FILE is neither 32 raw bytes nor hex/UTF-8 text");
        }
        KV_TRY(auto k, decode_master_key_hex(text::trim_unicode_ws(*content)));
        return make_key(k);
    }

    if (!key_text || !text::is_valid_utf8(*key_text)) return std::shared_ptr<const MasterKey>();
    std::string_view t = text::trim_unicode_ws(*key_text);
    if (t.empty()) return std::shared_ptr<const MasterKey>();
    KV_TRY(auto k, decode_master_key_hex(t));
    return make_key(k);
}

Result<std::string> MasterKey::seal(std::string_view plaintext, std::string_view ad) const {
    std::string blob(nonce_size + plaintext.size() + tag_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(out, nonce_size);
    unsigned long long clen = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + nonce_size, &clen, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, out, key_.data());
    if (rc != 0 || clen != plaintext.size() + tag_size) return fail(ErrorKind::Internal, "seal: encryption refused");
    return blob;
}

Result<std::string> MasterKey::open(std::string_view blob, std::string_view ad) const {
    if (blob.size() < nonce_size) {
        return failf(ErrorKind::Corruption, "sealed blob too short ({} < {})", blob.size(), nonce_size);
    }
    auto auth_failed = [] {
        return fail(ErrorKind::Corruption, "open: authentication failed (wrong key or tampered data)");
    };
    if (blob.size() < nonce_size + tag_size) return auth_failed();
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string plain(blob.size() - nonce_size - tag_size, '\0');
    unsigned long long plen = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr, in + nonce_size, blob.size() - nonce_size,
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), in, key_.data());
    if (rc != 0) return auth_failed();
    plain.resize(plen);
    return plain;
}

std::string svc_token_ad(std::string_view service_id) {
    return fmt::format("korvane.services.svc_token.v1|service={}", service_id);
}

Result<std::string> seal_svc_token(const MasterKey& key, std::string_view service_id, std::string_view token) {
    KV_TRY(auto blob, with_context(key.seal(token, svc_token_ad(service_id)), "seal service token"));
    return platform::crypto::base64url_encode(blob);
}

Result<std::string> open_svc_token(const MasterKey& key, std::string_view service_id, std::string_view sealed) {
    auto blob = platform::crypto::base64url_decode(sealed);
    if (!blob) return fail(ErrorKind::Corruption, "open service token: not a sealed value");
    return with_context(key.open(*blob, svc_token_ad(service_id)), "open service token");
}

}  // namespace korvane::api::auth
