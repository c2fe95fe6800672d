#pragma once

#include "platform/http/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform::http {

// What a JSON body reader reports: text that is not well-formed JSON (answered 400) or well-formed
// JSON that does not fit the target type (answered 422).
struct JsonReadError {
    enum class Kind { syntax, data } kind;
    std::string message;
};

// A reader turns the whole body text into a T.
template <class T>
using JsonReadResult = std::expected<T, JsonReadError>;

// Plain-text rejection as the extractors send it.
Response rejection(status s, std::string text);

// True for "application/json" and "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view content_type);

// 413 or 400 "Failed to buffer the request body: ..." for a body read failure.
Response body_rejection(const BodyError& e);

// Reads the request body as JSON with `reader` (callable as JsonReadResult<T>(std::string_view)).
// The error side is the rejection to send; the handler should return it unchanged.
template <class T, class Reader>
asio::awaitable<std::expected<T, Response>> json_body(Request& req, Reader&& reader) {
    if (!is_json_content_type(req.header(field::content_type).value_or(""))) {
        co_return std::unexpected(
            rejection(status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
    }
    auto body = co_await req.body();
    if (!body) co_return std::unexpected(body_rejection(body.error()));
    JsonReadResult<T> r = reader(std::string_view(*body));
    if (!r) {
        if (r.error().kind == JsonReadError::Kind::syntax) {
            co_return std::unexpected(
                rejection(status::bad_request, "Failed to parse the request body as JSON: " + r.error().message));
        }
        co_return std::unexpected(rejection(status::unprocessable_entity,
                                            "Failed to deserialize the JSON body into the target type: " + r.error().message));
    }
    co_return std::move(*r);
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits and decodes an application/x-www-form-urlencoded query string.
QueryPairs parse_query(std::string_view query);

// Typed access to query parameters with the messages of the query extractor: a parameter given twice
// fails with "duplicate field `x`", a malformed number with "invalid digit found in string".
class QueryFields {
public:
    explicit QueryFields(std::string_view query) : pairs_(parse_query(query)) {}

    std::expected<std::optional<std::string>, std::string> str(std::string_view name) const;
    std::expected<std::optional<std::uint64_t>, std::string> u64(std::string_view name) const;
    std::expected<std::optional<std::int64_t>, std::string> i64(std::string_view name) const;
    std::expected<std::optional<bool>, std::string> boolean(std::string_view name) const;
    const QueryPairs& pairs() const { return pairs_; }

private:
    std::expected<const std::string*, std::string> find(std::string_view name) const;
    QueryPairs pairs_;
};

// Reads the query string with `reader` (callable as std::expected<T, std::string>(const QueryFields&));
// a failure becomes 400 "Failed to deserialize query string: {message}".
template <class T, class Reader>
std::expected<T, Response> query(const Request& req, Reader&& reader) {
    QueryFields fields(req.query_string());
    std::expected<T, std::string> r = reader(fields);
    if (!r) return std::unexpected(rejection(status::bad_request, "Failed to deserialize query string: " + r.error()));
    return std::move(*r);
}

}  // namespace korvane::platform::http
