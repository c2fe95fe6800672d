#pragma once

#include "platform/http/message.hpp"

#include <expected>
#include <optional>
#include <string>

namespace korvane::platform::http {

struct MultipartField {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    bhttp::fields headers;
};

struct MultipartError {
    status code = status::bad_request;
    std::string message;
    Response response() const;
};

// Streams a multipart/form-data request body: fields one after the other, each field's data in pieces,
// without holding more than one network read plus the boundary in memory.
class Multipart {
public:
    // Refuses requests that are not multipart/form-data with a boundary.
    static std::expected<Multipart, MultipartError> from(Request& req);

    // The next field's headers; nothing after the last. Unread data of the previous field is skipped.
    asio::awaitable<std::expected<std::optional<MultipartField>, MultipartError>> next_field();
    // The next piece of the current field's data; nothing at its end.
    asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> chunk();
    // The rest of the current field's data.
    asio::awaitable<std::expected<std::string, MultipartError>> bytes();

private:
    Multipart(Request& req, std::string boundary) : req_(&req), delim_("\r\n--" + std::move(boundary)) {}
    asio::awaitable<std::expected<bool, MultipartError>> fill();

    enum class State { preamble, headers, data, done };
    Request* req_;
    std::string delim_;  // "\r\n--" boundary
    std::string buf_;
    bool eof_ = false;
    State state_ = State::preamble;
};

}  // namespace korvane::platform::http
