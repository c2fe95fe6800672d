#include "services/api/auth/credentials.hpp"

#include <unicode/idna.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <boost/asio/ip/address.hpp>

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

namespace {

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 local parts are accepted as the SMTP client sends them
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_local_part(std::string_view l) {
    if (l.empty() || l.size() > 64) return false;
    if (l.size() >= 2 && l.front() == '"' && l.back() == '"') {
        std::string_view q = l.substr(1, l.size() - 2);
        for (std::size_t i = 0; i < q.size(); ++i) {
            unsigned char c = q[i];
            if (c == '\\') {
                if (++i >= q.size() || static_cast<unsigned char>(q[i]) < 0x20 || q[i] == 0x7f) return false;
            } else if (c == '"' || c < 0x20 || c == 0x7f) {
                return false;
            }
        }
        return true;
    }
    if (l.front() == '.' || l.back() == '.' || l.find("..") != std::string_view::npos) return false;
    for (unsigned char c : l) {
        if (c != '.' && !is_atext(c)) return false;
    }
    return platform::text::is_valid_utf8(l);
}

bool valid_ascii_domain(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = d.find('.', start);
        std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_ip_address(std::string_view s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(s), ec);
    return !ec && s.find('%') == std::string_view::npos;
}

bool valid_domain(std::string_view d) {
    if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
        std::string_view inner = d.substr(1, d.size() - 2);
        if (inner.starts_with("IPv6:")) inner.remove_prefix(5);
        return is_ip_address(inner);
    }
    if (valid_ascii_domain(d) || is_ip_address(d)) return true;
    bool ascii = true;
    for (unsigned char c : d) ascii &= c < 0x80;
    if (ascii || !platform::text::is_valid_utf8(d)) return false;
    UErrorCode err = U_ZERO_ERROR;
    static const icu::IDNA* idna = icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII, err);
    if (idna == nullptr) return false;
    err = U_ZERO_ERROR;
    std::string ascii_form;
    icu::StringByteSink<std::string> sink(&ascii_form);
    icu::IDNAInfo info2;
    idna->nameToASCII_UTF8(icu::StringPiece(d.data(), static_cast<int32_t>(d.size())), sink, info2, err);
    return U_SUCCESS(err) && !info2.hasErrors() && valid_ascii_domain(ascii_form);
}

}  // namespace

bool is_valid_email(std::string_view email) {
    std::string_view t = platform::text::trim_unicode_ws(email);
    if (t.size() < 3 || t.size() > 254) return false;
    auto at = t.rfind('@');
    if (at == std::string_view::npos) return false;
    return valid_local_part(t.substr(0, at)) && valid_domain(t.substr(at + 1));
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
