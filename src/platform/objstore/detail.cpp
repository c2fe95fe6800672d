#include "platform/objstore/detail.hpp"

#include "platform/env/env.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <iterator>
#include <memory>

namespace korvane::platform::objstore::detail {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string base64url(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == bytes.size()) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
    }
    return out;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keep_slash && c == '/'))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Result<Endpoint> parse_endpoint(std::string_view text, bool allow_http, bool loopback_http) {
    Endpoint ep;
    std::string_view rest;
    if (text.starts_with("https://")) {
        ep.scheme = "https";
        rest = text.substr(8);
    } else if (text.starts_with("http://")) {
        ep.scheme = "http";
        rest = text.substr(7);
    } else {
        return failf("Invalid endpoint {}: expected an http:// or https:// URL", text);
    }
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of("/?#@ \t\r\n\\") != std::string_view::npos)
        return failf("Invalid endpoint {}: expected scheme, host and port only", text);
    ep.host = std::string(rest);
    if (ep.scheme == "https" && ep.host.ends_with(":443")) ep.host.resize(ep.host.size() - 4);
    if (ep.scheme == "http" && ep.host.ends_with(":80")) ep.host.resize(ep.host.size() - 3);
    if (ep.scheme == "http" && !allow_http) {
        std::string_view h = ep.host;
        if (h.starts_with('[')) h = h.substr(0, h.find(']') + 1);
        else h = h.substr(0, h.rfind(':') == std::string_view::npos ? h.size() : h.rfind(':'));
        bool loopback = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
        if (!(loopback_http && loopback))
            return failf("Invalid endpoint {}: plain http is not allowed (set AWS_ALLOW_HTTP=true to allow it)", text);
    }
    return ep;
}

std::vector<std::pair<std::string, std::string>> sigv4_headers(const SigV4Request& r) {
    std::vector<std::pair<std::string, std::string>> signed_headers{
        {"host", r.host}, {"x-amz-content-sha256", r.payload_hash}, {"x-amz-date", r.amz_date}};
    if (r.session_token) signed_headers.emplace_back("x-amz-security-token", *r.session_token);
    std::string canonical_headers, names;
    for (const auto& [k, v] : signed_headers) {
        canonical_headers += k + ":" + v + "\n";
        names += (names.empty() ? "" : ";") + k;
    }
    std::string canonical =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.path, r.query, canonical_headers, names, r.payload_hash);
    std::string day = r.amz_date.substr(0, 8);
    std::string scope = fmt::format("{}/{}/{}/aws4_request", day, r.region, r.service);
    std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", r.amz_date, scope, sha256_hex(canonical));
    std::string key = hmac_sha256("AWS4" + r.secret_access_key, day);
    key = hmac_sha256(key, r.region);
    key = hmac_sha256(key, r.service);
    key = hmac_sha256(key, "aws4_request");
    std::string signature = hex(hmac_sha256(key, to_sign));
    std::vector<std::pair<std::string, std::string>> out(signed_headers.begin() + 1, signed_headers.end());
    out.emplace_back("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                  r.access_key_id, scope, names, signature));
    return out;
}

Result<std::string> read_file(const std::string& path, std::uint64_t limit) {
    auto& os = env::system_env();
    struct stat st {};
    if (os.stat(path.c_str(), &st) != 0) return failf("read {}: {}", path, std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > limit) return failf("read {}: file is larger than {} bytes", path, limit);
    auto data = env::read_file(os, path, limit);
    if (!data) return failf("read {}: {}", path, data.error().root().message());
    return data;
}

Error transfer_error(std::string_view method, std::string_view url, const http::ClientError& e) {
    return Error(fmt::format("Error performing {} {}: {}", method, url, e.message));
}

Error status_error(std::string_view method, std::string_view url, unsigned status, std::string_view detail) {
    return Error(fmt::format("Error performing {} {}: server returned status {}{}{}", method, url, status,
                             detail.empty() ? "" : ": ", detail));
}

Task<Status> body_to_file(http::ResponseStream stream, std::string dest, std::string url) {
    auto& os = env::system_env();
    int fd = os.open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) co_return failf("create {}: {}", dest, std::strerror(errno));
    std::optional<Error> failure;
    for (;;) {
        auto piece = co_await stream.next();
        if (!piece) {
            failure = transfer_error("GET", url, piece.error());
            break;
        }
        if (!*piece) break;
        const std::string& bytes = **piece;
        if (auto w = env::write_all(os, fd, bytes); !w) {
            failure = failf("write {}: {}", dest, w.error().message()).error();
            break;
        }
    }
    if (os.close(fd) != 0 && !failure) failure = failf("write {}: {}", dest, std::strerror(errno)).error();
    if (!failure) co_return Status{};
    os.unlink(dest.c_str());
    co_return std::unexpected(std::move(*failure));
}

Task<std::string> read_error_body(http::ResponseStream& stream) {
    std::string body;
    while (body.size() < 64 * 1024) {
        auto piece = co_await stream.next();
        if (!piece || !*piece) break;
        body += **piece;
    }
    co_return body;
}

}  // namespace korvane::platform::objstore::detail
