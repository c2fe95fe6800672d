#include "services/api/auth/credentials.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <array>
#include <utility>

#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace korvane::api::auth {

namespace crypto = platform::crypto;

std::string generate_temporary_password() {
    constexpr std::string_view upper = temporary_password_alphabet.substr(0, 24);
    constexpr std::string_view lower = temporary_password_alphabet.substr(24, 25);
    constexpr std::string_view digits = temporary_password_alphabet.substr(49, 8);
    static_assert(temporary_password_alphabet.size() == 57);
    auto pick = [](std::string_view from) { return from[crypto::random_below(from.size())]; };
    std::string pw;
    pw.reserve(12);
    pw.push_back(pick(upper));
    pw.push_back(pick(lower));
    pw.push_back(pick(digits));
    for (int i = 0; i < 9; ++i) pw.push_back(pick(temporary_password_alphabet));
    for (std::size_t i = pw.size() - 1; i >= 1; --i) std::swap(pw[i], pw[crypto::random_below(i + 1)]);
    return pw;
}

std::string session_cookie(std::string_view token, std::int64_t max_age_seconds, bool secure) {
    std::string c = std::string(session_cookie_name) + "=" + std::string(token) +
                    "; Max-Age=" + std::to_string(max_age_seconds) + "; Path=/; HttpOnly; SameSite=Lax";
    if (secure) c += "; Secure";
    return c;
}

std::string clear_session_cookie(bool secure) { return session_cookie("", 0, secure); }

std::string new_random_token() { return crypto::base64url_encode(crypto::random_bytes(32)); }

std::string new_personal_access_token() { return std::string(pat_prefix) + new_random_token(); }

std::string hex_lower(std::string_view bytes) { return crypto::hex_lower(crypto::sha256(bytes)); }

Status check_password_policy(std::string_view password) {
    if (password.size() < min_password_bytes) {
        return fail(ErrorKind::InvalidInput, "password must be at least 8 characters");
    }
    if (password.size() > max_password_bytes) return fail(ErrorKind::InvalidInput, "password is too long");
    return {};
}

std::string unicode_lower(std::string_view text) {
    if (!platform::text::is_valid_utf8(text)) return std::string(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::optional<std::string> normalize_request_email(std::string_view email) {
    std::string_view t = platform::text::trim_unicode_ws(email);
    if (t.empty() || t.size() > 254) return std::nullopt;
    return unicode_lower(t);
}

std::string rate_limit_subject(std::string_view email) {
    auto n = normalize_request_email(email);
    return n ? std::move(*n) : std::string(invalid_email_subject);
}

}  // namespace korvane::api::auth
