// Helpers shared by the cloud stores: hashing, encoding, endpoints and HTTP failure texts.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/client.hpp"
#include "platform/objstore/objstore.hpp"

namespace korvane::platform::objstore::detail {

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);
std::string base64url(std::string_view bytes);

// RFC 3986 percent-encoding of everything but unreserved characters (and "/" when kept).
std::string uri_encode(std::string_view text, bool keep_slash);

struct Endpoint {
    std::string scheme;  // "http" or "https"
    std::string host;    // host[:port] as the Host header carries it
};

// "https://host[:port]" without a path. Plain http only when allowed or, with `loopback_http`, for
// 127.0.0.1, ::1 and localhost.
Result<Endpoint> parse_endpoint(std::string_view text, bool allow_http, bool loopback_http = false);

struct SigV4Request {
    std::string method;
    std::string host;          // as the Host header carries it
    std::string path;          // encoded, as sent
    std::string query;         // canonical: sorted and encoded, as sent
    std::string payload_hash;  // hex SHA-256 of the body
    std::string amz_date;      // YYYYMMDDTHHMMSSZ
    std::string region;
    std::string service;
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// The headers that sign a request with AWS Signature Version 4: x-amz-content-sha256, x-amz-date,
// x-amz-security-token (with a session token) and authorization.
std::vector<std::pair<std::string, std::string>> sigv4_headers(const SigV4Request& r);

// Reads a whole file; a file larger than `limit` is refused.
Result<std::string> read_file(const std::string& path, std::uint64_t limit);

// The text of a failed transfer or a non-2xx answer.
Error transfer_error(std::string_view method, std::string_view url, const http::ClientError& e);
Error status_error(std::string_view method, std::string_view url, unsigned status, std::string_view detail);

// Streams a response body into `dest`; the file is removed when anything fails.
Task<Status> body_to_file(http::ResponseStream stream, std::string dest, std::string url);

// The start of a failed response's body (at most 64 KiB), for its error message.
Task<std::string> read_error_body(http::ResponseStream& stream);

}  // namespace korvane::platform::objstore::detail
